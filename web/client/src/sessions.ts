// Device and file connections with the state the agents report, their path and throughput.

import { button, el, formatBytes } from "./dom";
import { t, Key } from "./i18n";
import { post } from "./api";
import { Session } from "./types";
import { nameOf } from "./verdicts";
import { View } from "./view";

const steps: Record<string, Key> = { setup: "stSetup", disk: "stDisk", busy: "stBusy", files_open: "stFilesOpen" };
const states: Record<string, Key> = {
  connected: "stConnected",
  exporter_ready: "stReady",
  import_in_progress: "stImporting",
  detached: "stDetached",
};
const paths: Record<string, Key> = { lan: "pathLan", relay: "pathRelay", internet: "pathServer" };

export function stateWords(s: Session): string {
  if (s.state === "failed") return t("failed", s.error || "");
  if (s.state === "step") {
    const words = t(steps[s.step] ?? "stSetup");
    return s.error ? `${words}: ${t("vInUseBy", s.error.split(",").join(", "))}` : words;
  }
  return t(states[s.state] ?? "stSetup");
}

function deviceName(v: View, s: Session): string {
  const m = v.state.machines.find((x) => x.id === s.source);
  return m?.devices?.find((d) => d.busid === s.busid)?.description || s.busid;
}

function sessionRow(v: View, s: Session): HTMLElement {
  const title = t(s.files ? "filesOf" : "sessionOf", deviceName(v, s), nameOf(v.state, s.source), nameOf(v.state, s.target));
  const path = s.path ? t("path", t(paths[s.path] ?? "pathServer")) : "";
  const rate = s.state === "connected" ? t("throughput", formatBytes(s.rate[0]), formatBytes(s.rate[1])) : "";
  return el(
    "li",
    { class: `session state-${s.state}`, "data-id": s.id },
    el("div", { class: "session-title" }, title),
    el("div", { class: "session-facts" },
      el("span", { class: "session-state" }, stateWords(s)),
      path ? el("span", { class: "session-path" }, path) : null,
      rate ? el("span", { class: "session-rate" }, rate) : null),
    s.state === "failed" ? null
      : button(t("disconnect"), () => v.act(() => post("/client/api/disconnect", { session: s.id })), { class: "disconnect" }),
  );
}

export function renderSessions(v: View): HTMLElement {
  const list = v.state.sessions;
  if (list.length === 0) return el("p", { class: "empty" }, t("noSessions"));
  return el("ul", { class: "sessions" }, ...list.map((s) => sessionRow(v, s)));
}
