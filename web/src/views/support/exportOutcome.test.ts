import { describe, expect, it } from "vitest";
import type { DownloadOutcome, SaveProblemCode } from "../../host/bridge";
import { supportPageCopy } from "../../i18n/copy";
import { exportOutcomeText } from "./exportOutcome";

const folder = "/home/ana/Téléchargements";
const failed = (reason: SaveProblemCode | null, error = "writing x: Input/output error"): DownloadOutcome => ({
  saved: false,
  path: null,
  error,
  reason,
  folder,
});

describe("exportOutcomeText", () => {
  it("names where the report was saved", () => {
    const saved: DownloadOutcome = { saved: true, path: `${folder}/kestrova-diagnostics-2026-03-01.json`, error: null, reason: null, folder };
    expect(exportOutcomeText(saved, supportPageCopy.en)).toBe(`Report saved to ${folder}/kestrova-diagnostics-2026-03-01.json`);
    expect(exportOutcomeText(saved, supportPageCopy["zh-CN"])).toBe(`诊断报告已保存到 ${folder}/kestrova-diagnostics-2026-03-01.json`);
  });

  it("says why a report was not saved, in both languages, naming the folder", () => {
    const rows: [SaveProblemCode, string, string][] = [
      ["no_space", `there is not enough free space in ${folder}.`, `${folder} 所在磁盘空间不足。`],
      ["read_only", `${folder} is on a read-only disk.`, `${folder} 位于只读磁盘上。`],
      ["no_permission", `Kestrova Desktop is not allowed to write in ${folder}.`, `没有在 ${folder} 中写入文件的权限。`],
      ["folder_cannot_be_made", `the folder ${folder} does not exist and could not be made.`, `文件夹 ${folder} 不存在，且无法创建。`],
      ["not_a_folder", `${folder} is not a folder of your own (it is a file, or a link that others can change).`,
        `${folder} 不是你自己的文件夹（它是一个文件，或是他人可更改的链接）。`],
      ["no_free_name", `every numbered file name for it in ${folder} is taken.`, `${folder} 中该报告的编号文件名已全部被占用。`],
      ["failed", `writing in ${folder} failed (writing x: Input/output error).`, `写入 ${folder} 失败（writing x: Input/output error）。`],
    ];
    for (const [reason, english, chinese] of rows) {
      expect(exportOutcomeText(failed(reason), supportPageCopy.en)).toBe(`The report could not be saved: ${english}`);
      expect(exportOutcomeText(failed(reason), supportPageCopy["zh-CN"])).toBe(`诊断报告未能保存：${chinese}`);
    }
  });

  it("tells an unknown folder without naming one, and a reason it does not know by the host's words", () => {
    const unknown: DownloadOutcome = { saved: false, path: null, error: "home folder unavailable", reason: "folder_unknown", folder: null };
    expect(exportOutcomeText(unknown, supportPageCopy.en)).toBe("The report could not be saved: the download folder is unknown (no home folder is set).");
    expect(exportOutcomeText(unknown, supportPageCopy["zh-CN"])).toBe("诊断报告未能保存：无法确定下载文件夹（未设置主文件夹）。");
    const strange = { ...failed(null, "odd"), reason: "toString" as SaveProblemCode };
    expect(exportOutcomeText(strange, supportPageCopy.en)).toBe(`The report could not be saved: writing in ${folder} failed (odd).`);
  });
});
