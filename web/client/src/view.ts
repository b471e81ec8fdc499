// What every view gets: the latest state, this computer, a way to run an action with its
// failure shown, and the values of inputs kept across re-renders.

import { State } from "./types";

export interface View {
  state: State;
  thisMachine: string;
  // Runs a change; its error is shown to the person, and the view renders again.
  act(work: () => Promise<unknown>): void;
  // Inputs remember what the person chose while pushes re-render the page.
  remembered: Map<string, string>;
  rerender(): void;
}

export function ordered(state: State, thisMachine: string) {
  return [...state.machines].sort((a, b) => Number(b.id === thisMachine) - Number(a.id === thisMachine));
}
