import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { findImportCycles, importSpecifiers, readSourceTree } from "../tools/importCycles";

const tree = (files: Record<string, string>) => new Map(Object.entries(files));

describe("import cycles", () => {
  it("the page's modules import each other without a cycle", () => {
    const sources = readSourceTree(fileURLToPath(new URL(".", import.meta.url)));
    expect(sources.has("engine/model.ts")).toBe(true);
    expect(findImportCycles(sources)).toEqual([]);
  });

  it.each([
    ["a type-only import", { "a.ts": 'import type { B } from "./b";', "b.ts": 'import { a } from "./a";' }, ["a.ts -> b.ts -> a.ts"]],
    ["a re-export", { "a.ts": 'export * from "./b";', "b.ts": 'import type { A } from "./a";' }, ["a.ts -> b.ts -> a.ts"]],
    [
      "an import over several lines, through a folder's index, three modules long",
      { "a.ts": 'import {\n  b,\n  type C,\n} from "./m";', "m/index.ts": 'export { c } from "../c";', "c.tsx": 'import "./a";' },
      ["a.ts -> m/index.ts -> c.tsx -> a.ts"],
    ],
    ["a module importing itself", { "a.ts": 'const a = await import("./a");' }, ["a.ts -> a.ts"]],
    [
      "two separate cycles",
      { "a.ts": 'import "./b";', "b.ts": 'import "./a";', "c.ts": 'import "./d";', "d.ts": 'import "./c";' },
      ["a.ts -> b.ts -> a.ts", "c.ts -> d.ts -> c.ts"],
    ],
    [
      "a diamond, imports from packages and imports inside comments",
      {
        "a.ts": 'import { b } from "./b";\nimport { c } from "./c";\nimport { useState } from "react";',
        "b.ts": 'import { d } from "./d";',
        "c.ts": 'import { d } from "./d";\n// import { a } from "./a";\n/* export * from "./a"; */',
        "d.ts": 'export const d = "from \\"./a\\"";',
      },
      [],
    ],
  ])("finds %s", (_name, files, cycles) => {
    expect(findImportCycles(tree(files))).toEqual(cycles);
  });

  it("reads every form of import and re-export", () => {
    const source = [
      'import x from "./default";',
      'import * as all from "./namespace";',
      'import type { T } from "./types";',
      'export { y } from "./named";',
      'export type { U } from "./typeExport";',
      'import "./sideEffect";',
      'const lazy = import("./lazy");',
    ].join("\n");
    expect(importSpecifiers(source)).toEqual(
      expect.arrayContaining(["./default", "./namespace", "./types", "./named", "./typeExport", "./sideEffect", "./lazy"]),
    );
  });
});
