import { describe, expect, it } from "vitest";
import {
  axisPercentText,
  chartX,
  chartY,
  dateTicks,
  drawdownCardX,
  equityChart,
  returnBars,
  simulationChartRange,
  simulationDateLabel,
  simulationPath,
  simulationPointerIndex,
  tooltipPlacement,
  windowPercents,
} from "./chartGeometry";
import type { SimulationPoint } from "./model";

const point = (date: string, dailyReturn: number): SimulationPoint => ({ date, equityValue: 100, dailyReturn, drawdownValue: 0 });

describe("simulationChartRange", () => {
  it.each([
    { name: "returns never below 0", values: [0, 0.1, 0.5], min: 0, max: 0.515 },
    { name: "small gains get at least 0.01 headroom", values: [0, 0.02], min: 0, max: 0.03 },
    { name: "a flat window", values: [0, 0, 0], min: 0, max: 0.01 },
    { name: "losses get 15 % below", values: [0, -0.2, 0.1], min: -0.23, max: 0.11 },
    { name: "small losses get at least 0.01 below", values: [0, -0.02], min: -0.03, max: 0.01 },
    { name: "a near-total loss stops at -1", values: [0, -0.95], min: -1, max: 0.01 },
    { name: "no values", values: [], min: 0, max: 0.01 },
  ])("$name", ({ values, min, max }) => {
    const range = simulationChartRange(values);
    expect(range.min).toBeCloseTo(min, 12);
    expect(range.max).toBeCloseTo(max, 12);
  });
});

describe("coordinates and paths", () => {
  const margins = equityChart.margins;
  it("spreads points across the plot and maps the range top to bottom", () => {
    expect(chartX(0, 5, margins)).toBe(62);
    expect(chartX(4, 5, margins)).toBe(938);
    expect(chartX(0, 1, margins)).toBe(62);
    expect(chartY(0.01, { min: 0, max: 0.01 }, 300, margins)).toBe(22);
    expect(chartY(0, { min: 0, max: 0.01 }, 300, margins)).toBe(262);
  });

  it("keeps a zero span from dividing by zero", () => {
    expect(Number.isFinite(chartY(0, { min: 0, max: 0 }, 300, margins))).toBe(true);
  });

  it("writes M then L with two decimals", () => {
    expect(simulationPath([0, 0.01, 0.005], 0, 0.01, 300, margins)).toBe("M 62.00 262.00 L 500.00 22.00 L 938.00 142.00");
    expect(simulationPath([], 0, 1, 300, margins)).toBe("");
  });
});

describe("dateTicks", () => {
  const dates = (n: number) => Array.from({ length: n }, (_, index) => ({ date: `2024-${String(index + 1).padStart(2, "0")}-15` }));
  it.each([
    { n: 0, ticks: [] },
    { n: 1, ticks: [[0, "start"]] },
    { n: 3, ticks: [[0, "start"], [1, "middle"], [2, "end"]] },
    { n: 9, ticks: [[0, "start"], [2, "middle"], [4, "middle"], [6, "middle"], [8, "end"]] },
  ])("labels $n points once per index", ({ n, ticks }) => {
    expect(dateTicks(dates(n)).map((tick) => [tick.index, tick.anchor])).toEqual(ticks);
  });

  it("labels with year and month", () => {
    expect(dateTicks(dates(2)).map((tick) => tick.label)).toEqual(["2024-01", "2024-02"]);
  });
});

describe("labels", () => {
  it.each([
    [0.1234, "12.3%"],
    [-0.05, "-5.0%"],
    [1.2345, "123%"],
    [-1, "-100%"],
    [0, "0.0%"],
  ])("axis %s → %s", (value, text) => expect(axisPercentText(value)).toBe(text));

  it.each([
    { date: "2024-03-05", locale: "en", text: "Mar 5, 2024" },
    { date: "2024-03-05", locale: "zh-CN", text: "2024年3月5日" },
    { date: "next week", locale: "en", text: "next week" },
  ])("$date in $locale", ({ date, locale, text }) => {
    expect(simulationDateLabel(date, locale)).toBe(text);
  });
});

describe("pointer and placement", () => {
  const box = { left: 100, width: 480 };
  it.each([
    { name: "the left plot edge", x: 100 + 31, index: 0 },
    { name: "left of the plot", x: 90, index: 0 },
    { name: "the middle of the plot", x: 100 + 31 + (480 - 42) / 2, index: 5 },
    { name: "beyond the right end", x: 2000, index: 10 },
  ])("$name", ({ x, index }) => {
    expect(simulationPointerIndex(box, x, 11)).toBe(index);
  });

  it("keeps the tooltip inside the chart and moves the drawdown card left near the end", () => {
    expect(tooltipPlacement(0, 0)).toEqual({ left: 10, top: 8 });
    expect(tooltipPlacement(960, 300)).toEqual({ left: 90, top: 72 });
    expect(tooltipPlacement(480, 150)).toEqual({ left: 50, top: 50 });
    expect(drawdownCardX(795)).toBe(805);
    expect(drawdownCardX(796)).toBe(646);
  });

  it("places the window in percent of the strip", () => {
    expect(windowPercents(25, 75, 100)).toEqual({ left: 25, right: 75, width: 50 });
    expect(windowPercents(0, 0, 0)).toEqual({ left: 0, right: 0, width: 0 });
  });
});

describe("returnBars", () => {
  it("scales a quiet series against 0.001, so its tallest bar is 21 units", () => {
    const bars = returnBars([point("a", 0), point("b", 0.0005), point("c", -0.00025)]);
    expect(bars.map((bar) => [bar.height, bar.y, bar.positive])).toEqual([
      [21, 27, true],
      [10.5, 48, false],
    ]);
  });

  it("gives every bar at least 1 unit and a slot of the width", () => {
    const bars = returnBars([point("a", 0), point("b", 0.04), point("c", 0), point("d", -0.0001)]);
    expect(bars.map((bar) => bar.height)).toEqual([42, 1, 1]);
    expect(bars[2].positive).toBe(false);
    expect(bars.map((bar) => bar.x)).toEqual([0, 320, 640]);
    expect(bars[0].width).toBeCloseTo(319.3, 9);
  });

  it("keeps slots of at least 0.7 and bars of at least 0.55 on long histories", () => {
    const bars = returnBars(Array.from({ length: 3001 }, (_, index) => point(`d${index}`, 0.001)));
    expect(bars[1].x).toBe(0.7);
    expect(bars[1].width).toBe(0.55);
  });
});
