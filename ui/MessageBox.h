#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace kestrow {

enum class TMessageKind { mkPlain, mkInformation, mkWarning, mkError };

// A message box with one OK button, titled with the application's title.
void ShowMessageBox(QWidget* parent, TMessageKind kind, const QString& text);

// Tests answer message boxes in advance: while a hook is set it receives each
// message instead of a box being shown.
using TMessageBoxHook = std::function<void(TMessageKind kind, const QString& text)>;
void SetMessageBoxHook(TMessageBoxHook hook);

} // namespace kestrow
