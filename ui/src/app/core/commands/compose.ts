// Filled as the commands of this group are built.
export interface ComposeCommands {}
