// Calls to the server: the session cookie goes by itself, every change carries the
// anti-forgery token, and any error answer becomes an ApiError with the server's code.

export class ApiError extends Error {
  constructor(public status: number, public code: string) {
    super(code || `HTTP ${status}`);
  }
}

let csrf = "";

export function setCsrf(token: string): void {
  csrf = token;
}

// Every call ends within this time; the page shows the failure instead of hanging.
const callLimitMs = 70_000;

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  const headers: Record<string, string> = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (method !== "GET" && csrf) headers["X-CSRF-Token"] = csrf;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), callLimitMs);
  try {
    const r = await fetch(path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      credentials: "same-origin",
      signal: abort.signal,
    });
    const answer = await r.json().catch(() => ({}));
    if (!r.ok) throw new ApiError(r.status, typeof answer.error === "string" ? answer.error : "");
    return answer as T;
  } catch (e) {
    if (e instanceof ApiError) throw e;
    throw new ApiError(0, e instanceof Error ? e.message : String(e));
  } finally {
    clearTimeout(timer);
  }
}

export const get = <T>(path: string) => call<T>("GET", path);
export const post = <T>(path: string, body: unknown = {}) => call<T>("POST", path, body);

export interface SignedIn {
  account: string;
  csrf: string;
  machine: string;
}
