// A shared drive's files: pick the drive and the computer to copy to, browse its volumes and
// folders, copy a file or a folder, and follow the copies.

import { button, el, formatBytes } from "./dom";
import { t } from "./i18n";
import { get, post } from "./api";
import { FileEntry, Job } from "./types";
import { ordered, View } from "./view";

// Copies are followed this often while one runs, and not at all otherwise.
const jobsPeriodMs = 2000;

interface Browse {
  session: string;
  drive: string; // machine + "|" + busid
  target: string;
  path: string;
  entries: FileEntry[];
  jobs: Job[];
}

let open: Browse | undefined;
let jobsTimer: number | undefined;

function drives(v: View) {
  const out: { key: string; label: string; machine: string; busid: string }[] = [];
  for (const m of ordered(v.state, v.thisMachine)) {
    if (!m.online) continue;
    for (const d of m.devices || []) {
      if (d.bound && !d.attached) {
        out.push({ key: `${m.id}|${d.busid}`, label: `${m.name}: ${d.description || d.busid}`, machine: m.id, busid: d.busid });
      }
    }
  }
  return out;
}

function labelled(label: string, control: HTMLElement): HTMLElement {
  return el("label", { class: "field" }, el("span", {}, label), control);
}

function select(v: View, key: string, options: { value: string; label: string }[], cls: string): HTMLSelectElement {
  const s = el("select", { "data-key": key, class: cls });
  for (const o of options) s.append(el("option", { value: o.value }, o.label));
  const kept = v.remembered.get(key);
  if (kept && options.some((o) => o.value === kept)) s.value = kept;
  s.addEventListener("change", () => v.remembered.set(key, s.value));
  return s;
}

async function list(v: View, path: string): Promise<void> {
  if (!open) return;
  const answer = await post<{ entries: FileEntry[] }>("/client/api/files/list", { session: open.session, path });
  open.path = path;
  open.entries = answer.entries || [];
  v.rerender();
}

async function refreshJobs(v: View): Promise<void> {
  if (!open) return;
  const session = open.session;
  const answer = await get<{ jobs: Job[] | null }>(`/client/api/files/jobs?session=${encodeURIComponent(session)}`);
  if (!open || open.session !== session) return;
  open.jobs = answer.jobs || [];
  v.rerender();
  if (jobsTimer !== undefined) clearTimeout(jobsTimer);
  jobsTimer = undefined;
  if (open.jobs.some((j) => j.state === "run")) {
    jobsTimer = window.setTimeout(() => refreshJobs(v).catch(() => undefined), jobsPeriodMs);
  }
}

async function openDrive(v: View, drive: string, target: string): Promise<void> {
  const [machine, busid] = drive.split("|");
  const answer = await post<{ id: string }>("/client/api/files/open", { machine, busid, target });
  open = { session: answer.id, drive, target, path: "", entries: [], jobs: [] };
  await list(v, "");
  await refreshJobs(v);
}

function join(folder: string, name: string): string {
  return folder ? `${folder}/${name}` : name;
}

function entryRow(v: View, b: Browse, e: FileEntry): HTMLElement {
  const path = join(b.path, e.name);
  const name = e.dir
    ? button(e.name, () => v.act(() => list(v, path)), { class: "link folder", "aria-label": e.name })
    : el("span", { class: "file" }, e.name);
  const copy = button(t("filesCopy"), () =>
    v.act(async () => {
      await post("/client/api/files/copy", { session: b.session, path });
      await refreshJobs(v);
    }), { class: "copy secondary", "aria-label": `${t("filesCopy")} ${e.name}` });
  return el("li", { class: `entry${e.dir ? " is-dir" : ""}`, "data-name": e.name },
    name, el("span", { class: "size" }, e.dir ? "" : formatBytes(e.size || 0)), copy);
}

function jobRow(j: Job): HTMLElement {
  const state = { run: t("jobRun"), done: t("jobDone"), failed: t("jobFailed") }[j.state];
  const rate = j.secs > 0 ? formatBytes(Math.round(j.done / j.secs)) : formatBytes(0);
  const progress = el("progress", { class: "job-progress", max: String(Math.max(j.total, 1)), value: String(j.done),
    "aria-label": j.path });
  return el("li", { class: `job job-${j.state}`, "data-id": j.id },
    el("div", { class: "job-path" }, j.path),
    progress,
    el("div", { class: "job-facts" },
      el("span", { class: "job-state" }, state), " · ",
      el("span", { class: "job-text" }, t("jobProgress", formatBytes(j.done), formatBytes(j.total), j.ok, j.files, rate)),
      j.err ? el("span", { class: "job-error" }, ` · ${j.err}`) : null));
}

export function renderFiles(v: View): HTMLElement {
  const found = drives(v);
  if (found.length === 0) return el("p", { class: "empty" }, t("filesNoDrive"));
  const drive = select(v, "files:drive", found.map((d) => ({ value: d.key, label: d.label })), "files-drive");
  const targetOptions = v.state.machines.filter((m) => m.online).map((m) => ({ value: m.id, label: m.name }));
  const target = select(v, "files:target", targetOptions, "files-target");
  const pick = () => {
    const source = drive.value.split("|")[0];
    if (target.value === source) {
      const other = targetOptions.find((o) => o.value !== source);
      if (other) target.value = other.value;
    }
  };
  if (!v.remembered.has("files:target")) pick();
  drive.addEventListener("change", pick);
  const controls = el("div", { class: "files-controls" },
    labelled(t("filesSource"), drive), labelled(t("filesTarget"), target),
    button(t("filesOpen"), () => v.act(() => openDrive(v, drive.value, target.value)), { id: "files-open" }));
  if (!open) return el("div", { class: "files" }, controls);
  const b = open;
  const up = b.path
    ? button(t("filesUp"), () => v.act(() => list(v, b.path.split("/").slice(0, -1).join("/"))), { class: "secondary", id: "files-up" })
    : null;
  const listing = b.entries.length
    ? el("ul", { class: "entries" }, ...b.entries.map((e) => entryRow(v, b, e)))
    : el("p", { class: "empty" }, t("filesEmpty"));
  return el("div", { class: "files" }, controls,
    el("div", { class: "files-where" }, up, el("span", { id: "files-path", class: "path" }, `/${b.path}`)),
    listing,
    el("h2", {}, t("filesJobs")),
    b.jobs.length ? el("ul", { class: "jobs" }, ...[...b.jobs].reverse().map(jobRow)) : el("p", { class: "empty" }, t("filesNoJobs")));
}
