// The account's settings that its computers follow: each switch is saved as it is flipped and
// reaches the computers at once; the list of allowed models is saved with its button.

import { button, el } from "./dom";
import { t, Key } from "./i18n";
import { post } from "./api";
import { Settings } from "./types";
import { View } from "./view";

const switches: [keyof Settings, Key, string][] = [
  ["lenient", "setLenient", "set-lenient"],
  ["no_warn_open", "setNoWarnOpen", "set-no-warn-open"],
  ["no_auto_update", "setNoAutoUpdate", "set-no-auto-update"],
  ["diag", "setDiag", "set-diag"],
];

let status = "";

function save(v: View, patch: object): void {
  v.act(async () => {
    status = "";
    await post("/client/api/settings", patch);
    status = t("saved");
  });
}

function checkbox(id: string, label: string, checked: boolean, onChange: (on: boolean) => void): HTMLElement {
  const box = el("input", { type: "checkbox", id, checked });
  box.addEventListener("change", () => onChange(box.checked));
  return el("div", { class: "check" }, box, el("label", { for: id }, label));
}

export function renderSettings(v: View): HTMLElement {
  const s = v.state.settings;
  const account = el("fieldset", {}, el("legend", {}, t("tabSettings")),
    ...switches.map(([field, label, id]) => checkbox(id, t(label), Boolean(s[field]), (on) => save(v, { [field]: on }))));
  const allowKey = "settings:allow";
  const allow = el("textarea", { id: "set-allow", rows: "4", "data-key": allowKey, "aria-describedby": "set-allow-help" });
  allow.value = v.remembered.get(allowKey) ?? s.allow.join("\n");
  allow.addEventListener("input", () => v.remembered.set(allowKey, allow.value));
  const saveAllow = button(t("save"), () => {
    v.remembered.delete(allowKey);
    save(v, { allow: allow.value.split(/[\s,]+/).filter(Boolean) });
  }, { id: "set-allow-save" });
  const models = el("fieldset", {}, el("legend", {}, t("setAllowTitle")),
    el("label", { for: "set-allow", class: "visually-hidden" }, t("setAllowTitle")),
    allow, el("p", { id: "set-allow-help", class: "help" }, t("setAllowHelp")), saveAllow);
  const rows = v.state.machines.map((m) => {
    const sw = s.machines[m.id] || { share_off: false, recv_off: false };
    const flip = (key: "share_off" | "recv_off") => (on: boolean) => save(v, { machines: { [m.id]: { [key]: on } } });
    return el("li", { class: "machine-switches", "data-id": m.id },
      el("span", { class: "machine-name" }, m.name),
      checkbox(`set-share-off-${m.id}`, t("setShareOff"), sw.share_off, flip("share_off")),
      checkbox(`set-recv-off-${m.id}`, t("setRecvOff"), sw.recv_off, flip("recv_off")));
  });
  const perComputer = el("fieldset", {}, el("legend", {}, t("setPerComputer")), el("ul", { class: "switch-list" }, ...rows));
  return el("div", { class: "settings" }, account, models, perComputer,
    el("p", { id: "set-status", role: "status" }, status));
}
