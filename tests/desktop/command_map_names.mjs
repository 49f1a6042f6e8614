// Prints the command names of the page's typed command map (`CommandMap` of
// ui/src/app/core/commands/index.ts), one a line, as the TypeScript compiler resolves the
// interface and every interface it extends. Run with node, the interface's directory as the
// working directory (its node_modules hold the compiler).
import { createRequire } from 'node:module';
import { join } from 'node:path';

const ui = process.cwd();
const ts = createRequire(join(ui, 'package.json'))('typescript');
const index = join(ui, 'src/app/core/commands/index.ts');
const program = ts.createProgram([index], { strict: true, noEmit: true, skipLibCheck: true, types: [] });
const checker = program.getTypeChecker();
const source = program.getSourceFile(index);
const map = source.statements.find(
  (statement) => ts.isInterfaceDeclaration(statement) && statement.name.text === 'CommandMap',
);
if (map === undefined) {
  console.error(`no interface CommandMap in ${index}`);
  process.exit(1);
}
const type = checker.getTypeAtLocation(map.name);
for (const property of checker.getPropertiesOfType(type)) {
  console.log(property.getName());
}
