// The live channel: the server pushes the account's state on every change. A lost channel is
// opened again after a pause that grows to half a minute.

import { State } from "./types";

export interface LiveHandlers {
  state(s: State): void;
  lost(): void;
  signedOut(): void;
}

export function openLive(handlers: LiveHandlers): () => void {
  let pause = 1000;
  let socket: WebSocket | undefined;
  let stopped = false;
  const connect = () => {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    socket = new WebSocket(`${scheme}//${location.host}/client/live`);
    socket.onmessage = (event) => {
      pause = 1000;
      const message = JSON.parse(String(event.data));
      if (message.type === "state") handlers.state(message.state as State);
    };
    socket.onclose = (event) => {
      if (stopped) return;
      if (event.code === 1008) {
        handlers.signedOut();
        return;
      }
      handlers.lost();
      setTimeout(connect, pause);
      pause = Math.min(pause * 2, 30_000);
    };
  };
  connect();
  return () => {
    stopped = true;
    socket?.close();
  };
}
