/** One command of the window: the camelCase arguments it takes and the answer it resolves with. */
export interface Command<Args extends object, Result> {
  args: Args;
  result: Result;
}

/** The arguments of a command that takes none. */
export type NoArgs = Record<string, never>;
