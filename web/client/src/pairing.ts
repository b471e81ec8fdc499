// The confirmation of a computer that waits to join the account (the link "?pair=CODE").

import { button, el } from "./dom";
import { t } from "./i18n";
import { ApiError, get, post } from "./api";
import { View } from "./view";

interface Pairing {
  code: string;
  name: string;
  os: string;
  state: "waiting" | "confirmed" | "refused" | "expired";
}

let loaded: Pairing | undefined;
let outcome = "";

export async function loadPairing(code: string): Promise<void> {
  try {
    loaded = await get<Pairing>(`/client/api/pair?code=${encodeURIComponent(code)}`);
  } catch (e) {
    outcome = e instanceof ApiError && e.status === 404 ? t("pairUnknown") : String(e);
  }
}

function decide(v: View, action: "confirm" | "refuse"): void {
  const p = loaded;
  if (!p) return;
  v.act(async () => {
    try {
      await post("/client/api/pair", { code: p.code, action });
      outcome = action === "confirm" ? t("pairConfirmed") : t("pairRefused");
    } catch (e) {
      outcome = e instanceof ApiError && e.status === 409 ? t("pairStale") : String(e);
    }
    v.rerender();
  });
}

export function renderPairing(v: View): HTMLElement {
  const p = loaded;
  const result = outcome ? el("p", { id: "pair-result", role: "status" }, outcome) : null;
  if (!p || outcome) return el("div", { class: "pairing" }, result);
  if (p.state !== "waiting") return el("div", { class: "pairing" }, el("p", { id: "pair-result" }, t("pairStale")));
  return el("div", { class: "pairing" },
    el("h2", {}, t("pairTitle")),
    el("p", {}, t("pairCheck")),
    el("p", { class: "code", id: "pair-code" }, p.code),
    el("dl", {},
      el("dt", {}, t("pairComputer")), el("dd", { id: "pair-name" }, p.name),
      el("dt", {}, t("pairSystem")), el("dd", { id: "pair-os" }, p.os)),
    el("div", { class: "actions" },
      button(t("pairConfirm"), () => decide(v, "confirm"), { id: "pair-confirm" }),
      button(t("pairRefuse"), () => decide(v, "refuse"), { id: "pair-refuse", class: "secondary" })));
}
