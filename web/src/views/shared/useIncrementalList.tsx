// Long lists render one page at a time: the next page follows when the end of the list scrolls into
// view (or its "show more" button is pressed), so a list of thousands of rows stays quick to draw.
import { useCallback, useEffect, useRef, useState } from "react";

export interface IncrementalList {
  /** How many items to render now. */
  count: number;
  /** Items are left to render. */
  more: boolean;
  showMore: () => void;
  /** Put on the element at the end of the list. */
  sentinelRef: (element: HTMLElement | null) => void;
}

/** Pages of `pageSize` items; starts again at one page whenever `resetKey` changes. */
export function useIncrementalList(total: number, pageSize: number, resetKey: unknown): IncrementalList {
  const [count, setCount] = useState(pageSize);
  const [sentinel, setSentinel] = useState<HTMLElement | null>(null);
  const totalRef = useRef(total);
  totalRef.current = total;

  useEffect(() => setCount(pageSize), [resetKey, pageSize]);

  const showMore = useCallback(() => setCount((current) => Math.min(totalRef.current, current + pageSize)), [pageSize]);

  useEffect(() => {
    if (!sentinel || count >= total || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) showMore();
    });
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [sentinel, count, total, showMore]);

  return { count: Math.min(count, total), more: count < total, showMore, sentinelRef: setSentinel };
}

/** The end of an incremental list: observed for scrolling, and a button for the keyboard. */
export function ListMore(props: { list: IncrementalList; label: string }) {
  if (!props.list.more) return null;
  return (
    <div className="list-more" ref={props.list.sentinelRef}>
      <button type="button" className="secondary-button compact" onClick={props.list.showMore}>
        {props.label}
      </button>
    </div>
  );
}
