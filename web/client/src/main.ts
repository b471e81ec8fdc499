// The web client: signs in (the window program's claim, else a personal token), then shows the
// account live. Query values: m = this computer's id (shown first), pair = a pairing code to
// confirm, v = the window program's version.

import { ApiError, get, post, setCsrf, SignedIn } from "./api";
import { button, el, replaceChildren } from "./dom";
import { Key, lang, Lang, setLang, t } from "./i18n";
import { openLive } from "./live";
import { claim } from "./native";
import { loadPairing, renderPairing } from "./pairing";
import { renderComputers } from "./computers";
import { renderFiles } from "./files";
import { renderSessions } from "./sessions";
import { renderSettings } from "./settings";
import { State } from "./types";
import { View } from "./view";

type Tab = "pairing" | "computers" | "sessions" | "files" | "settings";
const tabNames: Record<Tab, Key> = {
  pairing: "tabPairing",
  computers: "tabComputers",
  sessions: "tabSessions",
  files: "tabFiles",
  settings: "tabSettings",
};
const renderers: Record<Tab, (v: View) => HTMLElement> = {
  pairing: renderPairing,
  computers: renderComputers,
  sessions: renderSessions,
  files: renderFiles,
  settings: renderSettings,
};

const params = new URLSearchParams(location.search);
const thisMachine = params.get("m") || "";
const pairCode = params.get("pair") || "";
const windowVersion = params.get("v") || "";
const root = document.getElementById("app") as HTMLElement;

let signedIn: SignedIn | undefined;
let state: State | undefined;
let tab: Tab = pairCode ? "pairing" : "computers";
let problem = "";
let connection = "";
let stopLive: (() => void) | undefined;
const remembered = new Map<string, string>();

function languageSwitch(): HTMLElement {
  const choice = el("select", { id: "lang", "aria-label": t("language") },
    el("option", { value: "en" }, "English"), el("option", { value: "ru" }, "Русский"));
  choice.value = lang();
  choice.addEventListener("change", () => {
    setLang(choice.value as Lang);
    render();
  });
  return choice;
}

function describe(e: unknown): string {
  if (e instanceof ApiError) {
    if (e.status === 429) return t("tooMany");
    return t("failed", e.code);
  }
  return t("failed", String(e));
}

const view = (): View => ({
  state: state as State,
  thisMachine: thisMachine || signedIn?.machine || "",
  remembered,
  rerender: render,
  act(work) {
    problem = "";
    work().then(render, (e) => {
      if (e instanceof ApiError && e.status === 401) return signOutHere();
      problem = describe(e);
      render();
    });
  },
});

function tabs(): HTMLElement {
  const list = (pairCode ? ["pairing"] : []).concat(["computers", "sessions", "files", "settings"]) as Tab[];
  const bar = el("div", { role: "tablist", class: "tabs", "aria-label": t("title") });
  list.forEach((name, i) => {
    const selected = name === tab;
    const b = el("button", { type: "button", role: "tab", id: `tab-${name}`, "aria-selected": String(selected),
      "aria-controls": "panel", tabindex: selected ? "0" : "-1" }, t(tabNames[name]));
    b.addEventListener("click", () => {
      tab = name;
      render();
      document.getElementById(`tab-${name}`)?.focus();
    });
    b.addEventListener("keydown", (event) => {
      const step = event.key === "ArrowRight" || event.key === "ArrowDown" ? 1
        : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
      if (!step) return;
      event.preventDefault();
      tab = list[(i + step + list.length) % list.length];
      render();
      document.getElementById(`tab-${tab}`)?.focus();
    });
    bar.append(b);
  });
  return bar;
}

// Re-renders keep the focus where the person had it.
function focusKey(): string | undefined {
  const active = document.activeElement as HTMLElement | null;
  if (!active || active === document.body) return undefined;
  if (active.id) return `#${CSS.escape(active.id)}`;
  const row = active.closest("[data-id],[data-busid],[data-name]") as HTMLElement | null;
  if (!row || !active.className) return undefined;
  const attr = row.dataset.id !== undefined ? "data-id" : row.dataset.busid !== undefined ? "data-busid" : "data-name";
  const rowSel = `[${attr}="${CSS.escape(row.getAttribute(attr) || "")}"]`;
  const parent = row.parentElement?.closest("[data-id]") as HTMLElement | null;
  const outer = parent ? `[data-id="${CSS.escape(parent.dataset.id || "")}"] ` : "";
  return `${outer}${rowSel} .${CSS.escape(active.className.split(" ")[0])}`;
}

function renderSignIn(message = ""): void {
  const token = el("input", { type: "password", id: "token", autocomplete: "off", required: true });
  const form = el("form", { class: "signin", "aria-labelledby": "signin-title" },
    el("h1", { id: "signin-title" }, t("signInTitle")),
    el("p", {}, t("signInHelp")),
    el("label", { for: "token" }, t("token")), token,
    message ? el("p", { role: "alert", class: "problem", id: "signin-problem" }, message) : null,
    el("button", { type: "submit", id: "signin" }, t("signIn")));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    post<SignedIn>("/client/api/signin", { token: token.value.trim() }).then(enter, (e) => {
      renderSignIn(e instanceof ApiError && e.status === 401 ? t("tokenRefused") : describe(e));
    });
  });
  replaceChildren(root, el("header", { class: "top" }, el("span", { class: "brand" }, t("title")), languageSwitch()), form);
  token.focus();
}

function render(): void {
  if (!signedIn) return renderSignIn();
  const focus = focusKey();
  const header = el("header", { class: "top" },
    el("span", { class: "brand" }, t("title")),
    el("span", { class: "account", id: "account" }, signedIn.account),
    languageSwitch(),
    button(t("signOut"), () => {
      post("/client/api/signout").finally(signOutHere);
    }, { id: "signout", class: "secondary" }));
  const panel = el("main", { id: "panel", role: "tabpanel", "aria-labelledby": `tab-${tab}`, tabindex: "-1" });
  if (state) panel.append(renderers[tab](view()));
  replaceChildren(root, header,
    connection ? el("p", { class: "notice", role: "status" }, connection) : null,
    problem ? el("p", { class: "problem", role: "alert", id: "problem" }, problem) : null,
    el("nav", {}, tabs()), panel,
    windowVersion ? el("footer", { class: "footer" }, t("windowVersion", windowVersion)) : null);
  if (focus) (document.querySelector(focus) as HTMLElement | null)?.focus();
}

function signOutHere(): void {
  stopLive?.();
  stopLive = undefined;
  signedIn = undefined;
  state = undefined;
  setCsrf("");
  renderSignIn();
}

async function enter(session: SignedIn): Promise<void> {
  signedIn = session;
  setCsrf(session.csrf);
  if (pairCode) await loadPairing(pairCode);
  render();
  stopLive = openLive({
    state(next) {
      state = next;
      connection = "";
      render();
    },
    lost() {
      connection = t("liveLost");
      // A channel refused for an ended sign-in closes without a code of its own.
      get("/client/api/session").then(() => render(), (e) => (e instanceof ApiError && e.status === 401 ? signOutHere() : render()));
    },
    signedOut: signOutHere,
  });
}

// A link may carry a personal token in its fragment (which the browser never sends): it signs
// in once and leaves the address bar.
const linkToken = () => new URLSearchParams(location.hash.slice(1)).get("token");

async function fromLink(): Promise<SignedIn | undefined> {
  const token = linkToken();
  if (!token) return undefined;
  history.replaceState(null, "", location.pathname + location.search);
  return post<SignedIn>("/client/api/signin", { token }).catch(() => undefined);
}

async function start(): Promise<void> {
  const linked = await fromLink();
  if (linked) return enter(linked);
  const existing = await get<SignedIn>("/client/api/session").catch(() => undefined);
  if (existing) return enter(existing);
  const mine = await claim();
  if (mine) {
    const claimed = await post<SignedIn>("/client/api/claim", mine).catch(() => undefined);
    if (claimed) return enter(claimed);
  }
  renderSignIn();
}

// The same page opened again with a token in the link: start over with it.
window.addEventListener("hashchange", () => {
  if (linkToken()) location.reload();
});
start();
