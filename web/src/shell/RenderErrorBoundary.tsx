import { Component, type ErrorInfo, type ReactNode } from "react";

/** Shown after a render error anywhere in the page; stored data is untouched. */
export function RenderFailurePage() {
  return (
    <main className="app-render-failure" role="alert">
      <p>Kestrova Desktop</p>
      <h1>页面暂时无法显示</h1>
      <p>工作台配置和账户数据没有被清除。请重新加载应用后再试。</p>
      <button type="button" className="primary-action" onClick={() => window.location.reload()}>
        重新加载
      </button>
      <small>The page could not render. Your workspace data was not cleared.</small>
    </main>
  );
}

export class RenderErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("Kestrova renderer failed", error, info.componentStack);
  }

  override render() {
    return this.state.failed ? <RenderFailurePage /> : this.props.children;
  }
}
