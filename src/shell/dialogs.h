#pragma once
// Native dialogs: the pickers and the page's message box and question.
#include <QString>
#include <functional>

#include "base/shell.h"

class QWidget;

namespace korvalinde::shell {

// Opens a picker over `parent` without blocking; the answer goes to `reply`.
void open_picker(QWidget* parent, const PickerRequest& request, PickerReply reply);

void open_message_box(QWidget* parent, const QString& text, const QString& title, const QString& kind, bool question,
                      std::function<void(bool)> answer);

}  // namespace korvalinde::shell
