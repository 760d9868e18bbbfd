/*
 * Opens file and folder pickers and message boxes over a parent widget without blocking the
 * caller. Each dialog deletes itself when closed, and its result goes back only through callbacks
 * attached to its signals. The page's request decides the file mode, the filters, the icon and the
 * buttons.
 */
#include "dialogs.h"

#include <QAbstractItemView>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

namespace korvalinde::shell {
namespace {

// For a filter named "Images" with extensions png and jpg, this gives "Images (*.png *.jpg)".
QString name_filter(const FileFilter& filter) {
  QStringList patterns;
  for (const auto& extension : filter.extensions) patterns << "*." + QString::fromStdString(extension);
  return QString::fromStdString(filter.name) + " (" + patterns.join(' ') + ")";
}

// Qt's folder dialog picks one folder; its views take several when asked.
void allow_several_folders(QFileDialog* dialog) {
  // The item views to change belong to Qt's own dialog, so this option is set before they are
  // searched for.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  for (auto* view : dialog->findChildren<QAbstractItemView*>()) {
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
}

}  // namespace

void open_picker(QWidget* parent, const PickerRequest& request, PickerReply reply) {
  auto* dialog = new QFileDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  if (request.kind == PickerRequest::Kind::Folder) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    if (request.multiple) allow_several_folders(dialog);
  } else {
    dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    QStringList filters;
    for (const auto& filter : request.filters) filters << name_filter(filter);
    dialog->setNameFilters(filters);
  }
  // The reply lives in the connections: when the dialog goes away unanswered,
  // the channel closes.
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [reply](const QStringList& files) {
    // The paths are handed over as UTF-8 strings, in the order the dialog gives them.
    std::vector<std::string> chosen;
    for (const auto& file : files) chosen.push_back(file.toStdString());
    reply.send(std::move(chosen));
  });
  // A cancel sends no value rather than an empty list, so the page can tell the two apart.
  QObject::connect(dialog, &QFileDialog::rejected, dialog, [reply] { reply.send(std::nullopt); });
  dialog->open();
}

void open_message_box(QWidget* parent, const QString& text, const QString& title, const QString& kind, bool question,
                      std::function<void(bool)> answer) {
  // An "error" or "warning" kind keeps its icon even for a question.
  QMessageBox::Icon icon = kind == "error"     ? QMessageBox::Critical
                           : kind == "warning" ? QMessageBox::Warning
                           : question          ? QMessageBox::Question
                                               : QMessageBox::Information;
  auto buttons = question ? (QMessageBox::Yes | QMessageBox::No) : QMessageBox::Ok;
  auto* box =
      new QMessageBox(icon, title.isEmpty() ? QStringLiteral("Korvalinde Toolkit") : title, text, buttons, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // The text comes from the page, so it is shown as written and never read as markup.
  box->setTextFormat(Qt::PlainText);
  QObject::connect(box, &QMessageBox::finished, box, [answer = std::move(answer), question](int result) {
    // A box with only Ok always answers true; for a question, only Yes gives true.
    answer(question ? result == QMessageBox::Yes : true);
  });
  box->open();
}

}  // namespace korvalinde::shell
