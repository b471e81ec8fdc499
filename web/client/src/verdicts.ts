// A device's sharing state in plain words, from the codes its agent reports.

import { Device, Session, State } from "./types";
import { t, Key } from "./i18n";

const neverShared: Record<string, Key> = {
  DENY_CLASS_KEYBOARD: "vKeyboard",
  DENY_CLASS_MOUSE: "vKeyboard",
  DENY_CLASS_HIDCLASS: "vInput",
  DENY_CLASS_NET: "vNetwork",
  DENY_CLASS_BLUETOOTH: "vBluetooth",
  DENY_CLASS_SYSTEM: "vSystem",
  DENY_CLASS_HUB: "vHub",
  DENY_INTERNAL_DEVICE: "vInternal",
  DENY_DANGEROUS_DEVICE: "vDangerous",
  DENY_DEVICE_ERROR: "vError",
};

function kindOf(d: Device): string {
  const words = [...(d.classes || []), d.description, d.product].join(" ").toLowerCase();
  if (/camera|webcam|image/.test(words)) return t("kindWebcam");
  if (/audio|media|sound/.test(words)) return t("kindAudio");
  return t("kindDevice");
}

// Program names after a busy code: "HOST_VOLUME_BUSY: WINWORD.EXE,EXCEL.EXE".
function programsOf(text: string): string {
  const colon = text.indexOf(": ");
  return colon < 0 ? "" : text.slice(colon + 2).split(",").map((s) => s.trim()).filter(Boolean).join(", ");
}

export function nameOf(state: State, machine: string): string {
  return state.machines.find((m) => m.id === machine)?.name ?? t("unknownComputer");
}

// The live session that uses this device, if any.
export function sessionOfDevice(state: State, machine: string, busid: string): Session | undefined {
  return state.sessions.find((s) => s.source === machine && s.busid === busid && s.state !== "failed");
}

export function verdict(state: State, machine: string, d: Device): string {
  if (d.unsharing) {
    const programs = programsOf(d.unsharing);
    if (programs) return t("vInUseBy", programs);
    return d.unsharing.startsWith("HOST_VOLUME_BUSY") ? t("vUnsharing") : t("vUnshareFailed", d.unsharing);
  }
  if (d.bound) {
    const session = sessionOfDevice(state, machine, d.busid);
    if (d.attached || (session && !session.files)) {
      return session ? t("vInUseBy", nameOf(state, session.target)) : t("vInUse");
    }
    return d.lenient ? t("vSpecialLifted") : t("shared");
  }
  if (!d.policy) return t("vFree");
  const never = neverShared[d.policy];
  if (never) return t(never);
  if (d.policy === "POLICY_UNKNOWN") return t("vUnknown");
  if (d.policy === "DENY_SPECIAL" && d.special) {
    return state.settings.lenient ? t("vSpecialHand", kindOf(d)) : t("vSpecialOff", kindOf(d));
  }
  return t("vRefused", d.policy);
}

// Whether the page offers to share it, and whether only by hand.
export function shareOffer(state: State, d: Device): "none" | "plain" | "byHand" {
  if (d.bound || d.unsharing) return "none";
  if (!d.policy) return "plain";
  if (d.policy === "DENY_SPECIAL" && d.special && state.settings.lenient) return "byHand";
  return "none";
}
