#pragma once
// What the window shell shows natively, without the page: a notice in the main window in place of
// the page, and a question in a dialog over it. Plain records here; the GTK side builds them.
#include <string>
#include <vector>

namespace kestrova::platform {

// A notice shown in the main window in place of the page: its blocks one below the other (one per
// language, for example), each a heading and its text.
struct NativeNotice {
  struct Block {
    std::string heading;
    std::string text;
    bool operator==(const Block&) const = default;
  };
  std::vector<Block> blocks;
  bool operator==(const NativeNotice&) const = default;
};

// A question asked in a modal dialog over the main window. The labels may carry a mnemonic ("_Q").
// The cancel button is the default, as it is in the page's own dialogs.
struct NativeQuestion {
  std::string title;    // the dialog window's title
  std::string heading;  // the question
  std::string text;     // what follows from each answer
  std::string cancel_label;
  std::string confirm_label;
  bool operator==(const NativeQuestion&) const = default;
};

}  // namespace kestrova::platform
