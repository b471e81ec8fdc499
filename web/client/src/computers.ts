// The account's computers, each with its devices, their verdicts and what can be done with them.

import { button, el } from "./dom";
import { t } from "./i18n";
import { post } from "./api";
import { Device, Machine } from "./types";
import { sessionOfDevice, shareOffer, verdict } from "./verdicts";
import { ordered, View } from "./view";

function connectControls(v: View, m: Machine, d: Device): HTMLElement | null {
  const session = sessionOfDevice(v.state, m.id, d.busid);
  if (session && !session.files) {
    return button(t("disconnect"), () => v.act(() => post("/client/api/disconnect", { session: session.id })), {
      class: "disconnect",
    });
  }
  if (!d.bound || d.attached || !m.online) return null;
  const targets = v.state.machines.filter((o) => o.id !== m.id && o.online);
  if (targets.length === 0) return null;
  const key = `target:${m.id}:${d.busid}`;
  const select = el("select", { class: "connect-target", "data-key": key, "aria-label": t("connectTo") });
  for (const o of targets) select.append(el("option", { value: o.id }, o.name));
  const kept = v.remembered.get(key);
  if (kept && targets.some((o) => o.id === kept)) select.value = kept;
  select.addEventListener("change", () => v.remembered.set(key, select.value));
  const go = button(t("connect"), () =>
    v.act(() => post("/client/api/connect", { machine: m.id, busid: d.busid, target: select.value })), { class: "connect" });
  return el("span", { class: "connect-group" }, el("label", {}, t("connectTo"), " ", select), " ", go);
}

function shareControls(v: View, m: Machine, d: Device): HTMLElement[] {
  if (!m.online) return [];
  const order = (body: object) => () => v.act(() => post("/client/api/share", { machine: m.id, ...body }));
  const out: HTMLElement[] = [];
  const offer = shareOffer(v.state, d);
  if (offer === "plain") out.push(button(t("share"), order({ busid: d.busid, on: true }), { class: "share" }));
  if (offer === "byHand") {
    out.push(button(t("shareByHand"), order({ busid: d.busid, on: true, special: true }), { class: "share share-special" }));
  }
  if (d.bound && !d.port_shared) out.push(button(t("unshare"), order({ busid: d.busid, on: false }), { class: "unshare" }));
  if (d.port && d.port_shared) out.push(button(t("unsharePort"), order({ port: d.port, on: false }), { class: "unshare-port" }));
  if (d.port && !d.port_shared && offer !== "none") {
    out.push(button(t("sharePort"), order({ port: d.port, on: true }), { class: "share-port secondary" }));
  }
  return out;
}

function deviceRow(v: View, m: Machine, d: Device): HTMLElement {
  const shared = d.bound ? t("shared") : t("notShared");
  return el(
    "li",
    { class: `device${d.bound ? " is-shared" : ""}`, "data-busid": d.busid },
    el("div", { class: "device-main" },
      el("span", { class: "device-name" }, d.description || d.product || d.busid),
      " ",
      el("span", { class: "busid" }, d.busid),
      el("div", { class: "verdict" }, verdict(v.state, m.id, d)),
      el("span", { class: "visually-hidden" }, shared)),
    el("div", { class: "actions" }, ...shareControls(v, m, d), connectControls(v, m, d)),
  );
}

function machineCard(v: View, m: Machine): HTMLElement {
  const devices = m.devices || [];
  const facts = [m.online ? t("online") : t("offline"), m.version ? t("version", m.version) : "", m.os].filter(Boolean);
  return el(
    "section",
    { class: `machine${m.online ? "" : " is-offline"}`, "data-id": m.id, "aria-labelledby": `machine-${m.id}` },
    el("h2", { id: `machine-${m.id}` },
      el("span", { class: "machine-name" }, m.name),
      m.id === v.thisMachine ? el("span", { class: "badge this-computer" }, t("thisComputer")) : null),
    el("p", { class: "machine-facts" }, facts.join(" · ")),
    m.share_off ? el("p", { class: "notice" }, t("shareOff")) : null,
    m.recv_off ? el("p", { class: "notice" }, t("recvOff")) : null,
    m.ports && m.ports.length ? el("p", { class: "ports" }, t("sharedPorts", m.ports.join(", "))) : null,
    devices.length ? el("ul", { class: "devices" }, ...devices.map((d) => deviceRow(v, m, d))) : el("p", {}, t("noDevices")),
  );
}

export function renderComputers(v: View): HTMLElement {
  return el("div", { class: "computers" }, ...ordered(v.state, v.thisMachine).map((m) => machineCard(v, m)));
}
