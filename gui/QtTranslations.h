#pragma once
#include <QLocale>
#include <QTranslator>

// Qt's own texts (the file dialog, context menus of text fields, standard buttons) in the language of `locale`,
// installed for the life of the object. The message boxes do not depend on it: they set their button texts
// themselves.
class TQtTranslations {
public:
    explicit TQtTranslations(const QLocale& locale = QLocale::system());
    ~TQtTranslations();
    TQtTranslations(const TQtTranslations&) = delete;
    TQtTranslations& operator=(const TQtTranslations&) = delete;

    // False when no translation for the locale is installed (then Qt speaks English, as without this object).
    bool Loaded() const { return loaded_; }

private:
    QTranslator translator_;
    bool loaded_ = false;
};
