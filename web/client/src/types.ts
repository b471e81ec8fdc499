// The account's state as the server pushes it on the live channel.

export interface Device {
  busid: string;
  instance_id: string;
  description: string;
  bound: boolean;
  attached: boolean;
  policy: string;
  special: boolean;
  lenient: string;
  unsharing: string;
  port: string;
  port_shared: boolean;
  product: string;
  classes: string[] | null;
  media: string;
  size_gb: number;
}

export interface Machine {
  id: string;
  name: string;
  os: string;
  version: string;
  online: boolean;
  last_seen: number;
  ports: string[] | null;
  share_off: boolean;
  recv_off: boolean;
  devices: Device[] | null;
}

export interface Session {
  id: string;
  source: string;
  target: string;
  busid: string;
  files: boolean;
  state: string;
  step: string;
  error: string;
  path: string;
  bytes: [number, number];
  rate: [number, number];
}

export interface Settings {
  allow: string[];
  lenient: boolean;
  no_warn_open: boolean;
  no_auto_update: boolean;
  diag: boolean;
  machines: Record<string, { share_off: boolean; recv_off: boolean }>;
}

export interface State {
  account: string;
  machines: Machine[];
  sessions: Session[];
  settings: Settings;
}

export interface FileEntry {
  name: string;
  dir?: boolean;
  size?: number;
  mtime?: number;
}

export interface Job {
  id: string;
  path: string;
  dest: string;
  total: number;
  done: number;
  files: number;
  ok: number;
  state: "run" | "done" | "failed";
  err?: string;
  secs: number;
}
