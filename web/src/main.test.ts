import { describe, expect, it } from "vitest";
import packageJson from "../package.json";

describe("page project", () => {
  it("carries the desktop client version", () => {
    expect(packageJson.version).toBe("0.2.46");
  });
});
