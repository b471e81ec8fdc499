// The window program's bridge, present only when the page runs inside it.

type Bridge = (command: string, argument: string) => Promise<string>;

function bridge(): Bridge | undefined {
  const candidate = (window as unknown as { dorvNative?: Bridge }).dorvNative;
  return typeof candidate === "function" ? candidate : undefined;
}

export interface Claim {
  claim: string;
  machine: string;
}

// This computer's claim, or nothing outside the window program or when the agent has none.
export async function claim(): Promise<Claim | undefined> {
  const native = bridge();
  if (!native) return undefined;
  try {
    const parsed = JSON.parse(await native("claim", ""));
    if (typeof parsed.claim === "string" && typeof parsed.machine === "string") return parsed as Claim;
  } catch {
    // "no claim", or an answer of another shape: the person signs in with a token.
  }
  return undefined;
}
