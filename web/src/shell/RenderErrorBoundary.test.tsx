import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import { RenderErrorBoundary, RenderFailurePage } from "./RenderErrorBoundary";

describe("render failure", () => {
  it("shows the failure page with its fixed texts", () => {
    const html = renderToStaticMarkup(<RenderFailurePage />);
    expect(html).toContain('class="app-render-failure" role="alert"');
    for (const text of [
      "Kestrova Desktop",
      "页面暂时无法显示",
      "工作台配置和账户数据没有被清除。请重新加载应用后再试。",
      "重新加载",
      "The page could not render. Your workspace data was not cleared.",
    ]) {
      expect(html).toContain(text);
    }
  });

  it("switches to the failure page after an error and logs it with the component stack", () => {
    expect(RenderErrorBoundary.getDerivedStateFromError()).toEqual({ failed: true });
    const boundary = new RenderErrorBoundary({ children: <p>view</p> });
    expect(renderToStaticMarkup(<>{boundary.render()}</>)).toBe("<p>view</p>");
    boundary.state = { failed: true };
    expect(renderToStaticMarkup(<>{boundary.render()}</>)).toContain("页面暂时无法显示");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const cause = new Error("boom");
    boundary.componentDidCatch(cause, { componentStack: "\n    at View" });
    expect(error).toHaveBeenCalledWith("Kestrova renderer failed", cause, "\n    at View");
    error.mockRestore();
  });
});
