// Finds import cycles among the page's own modules. Every relative import counts, type-only ones
// included: a type import still ties two modules together, and the engine's modules share their
// records through the model module instead.

import { readdirSync, readFileSync } from "node:fs";
import { join, posix, relative, sep } from "node:path";

/** Module path (relative, "/"-separated, with its extension) to its source text. */
export type SourceTree = ReadonlyMap<string, string>;

const moduleExtensions = [".ts", ".tsx"];

/** The source with its comments blanked; strings, which may hold "//" or "/*", are kept as they are. */
function withoutComments(source: string): string {
  return source.replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*|("(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|`(?:[^`\\]|\\.)*`)/g, (match, text) =>
    text === undefined ? " " : match,
  );
}

const specifierPatterns = [
  // import … from "x", export … from "x" (also across lines and with "type")
  /(?:^|[;}\n])\s*(?:import|export)\b[^;"'`]*?\bfrom\s*["']([^"']+)["']/g,
  // import "x"
  /(?:^|[;}\n])\s*import\s*["']([^"']+)["']/g,
  // import("x")
  /\bimport\(\s*["']([^"']+)["']\s*\)/g,
];

/** The module specifiers a source imports or re-exports from. */
export function importSpecifiers(source: string): string[] {
  const text = withoutComments(source);
  const found: string[] = [];
  for (const pattern of specifierPatterns) {
    for (const match of text.matchAll(pattern)) found.push(match[1]);
  }
  return found;
}

/** The module a relative specifier names within the tree; null for packages and files outside it. */
export function resolveImport(tree: SourceTree, from: string, specifier: string): string | null {
  if (!specifier.startsWith("./") && !specifier.startsWith("../")) return null;
  const base = posix.normalize(posix.join(posix.dirname(from), specifier));
  const candidates = [base, ...moduleExtensions.map((ext) => base + ext), ...moduleExtensions.map((ext) => `${base}/index${ext}`)];
  return candidates.find((candidate) => tree.has(candidate)) ?? null;
}

/** Each module's imports of other modules of the tree. */
export function importGraph(tree: SourceTree): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const [path, source] of tree) {
    const targets = importSpecifiers(source)
      .map((specifier) => resolveImport(tree, path, specifier))
      .filter((target): target is string => target !== null);
    graph.set(path, [...new Set(targets)].sort());
  }
  return graph;
}

/**
 * The import cycles of a tree: one per group of modules that import each other, given as a path
 * through the group that starts and ends at its first module ("a.ts -> b.ts -> a.ts").
 */
export function findImportCycles(tree: SourceTree): string[] {
  const graph = importGraph(tree);
  // Tarjan's strongly connected components.
  const index = new Map<string, number>();
  const lowLink = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const groups: string[][] = [];
  let next = 0;
  const visit = (node: string) => {
    index.set(node, next);
    lowLink.set(node, next);
    next += 1;
    stack.push(node);
    onStack.add(node);
    for (const target of graph.get(node) ?? []) {
      if (!index.has(target)) {
        visit(target);
        lowLink.set(node, Math.min(lowLink.get(node)!, lowLink.get(target)!));
      } else if (onStack.has(target)) {
        lowLink.set(node, Math.min(lowLink.get(node)!, index.get(target)!));
      }
    }
    if (lowLink.get(node) === index.get(node)) {
      const group: string[] = [];
      let member: string;
      do {
        member = stack.pop()!;
        onStack.delete(member);
        group.push(member);
      } while (member !== node);
      if (group.length > 1 || (graph.get(node) ?? []).includes(node)) groups.push(group.sort());
    }
  };
  for (const node of [...graph.keys()].sort()) if (!index.has(node)) visit(node);
  return groups.sort((a, b) => (a[0] < b[0] ? -1 : 1)).map((group) => cyclePath(graph, new Set(group), group[0]).join(" -> "));
}

/** A shortest path from the start back to itself that stays inside the group. */
function cyclePath(graph: Map<string, string[]>, group: ReadonlySet<string>, start: string): string[] {
  const previous = new Map<string, string>();
  const queue = [start];
  for (let i = 0; i < queue.length; i += 1) {
    const node = queue[i];
    for (const target of graph.get(node) ?? []) {
      if (!group.has(target)) continue;
      if (target === start) {
        const inner: string[] = [];
        for (let step: string | undefined = node; step !== undefined && step !== start; step = previous.get(step)) inner.unshift(step);
        return [start, ...inner, start];
      }
      if (!previous.has(target)) {
        previous.set(target, node);
        queue.push(target);
      }
    }
  }
  return [start];
}

/** Every .ts and .tsx file under a folder, keyed by its path relative to the folder. */
export function readSourceTree(root: string): Map<string, string> {
  const tree = new Map<string, string>();
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (moduleExtensions.some((ext) => entry.name.endsWith(ext)) && !entry.name.endsWith(".d.ts")) {
        tree.set(relative(root, path).split(sep).join("/"), readFileSync(path, "utf8"));
      }
    }
  };
  walk(root);
  return tree;
}
