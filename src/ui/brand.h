#pragma once

// The kit's fixed pieces of identity and information: the product mark and word mark, the
// blue header band of the entry screens, the QR code panel, the legal links, the maker's
// block, the update banner and the consent notice read to a new patient.

#include "ui/basic_components.h"

#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace qv::ui {

// The addresses of the policy pages: the cloud service's base address with "/privacy" or
// "/terms".
QString qvPrivacyPolicyAddress();
QString qvTermsAddress();

// The product mark in a size-by-size square: two rounded squares, primary blue behind and
// mark teal (93 % opacity) in front, slanted by a horizontal shear of tan(-16 degrees) and
// fitted to the square: touching two opposite edges along the longer side, centred along
// the other.
class QvMark : public QWidget {
    Q_OBJECT
public:
    explicit QvMark(int size, QWidget* parent = nullptr);
    void setMarkSize(int size);
    int markSize() const { return width(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A white 34-by-34 tile holding the mark at 22, a gap of 12, and the product name in white
// (20, weight 700, one line, ellipsis): for a blue background.
class QvWordmark : public QWidget {
    Q_OBJECT
public:
    explicit QvWordmark(const QString& productName, QWidget* parent = nullptr);
    void setProductName(const QString& productName);
    QString productName() const;

private:
    QvElidedLabel* m_name;
};

// The primary-blue band across the top of the entry screens, its bottom corners rounded:
// the word mark, 24 below it the title, 8 below that the subtitle.
class QvBrandHeader : public QWidget {
    Q_OBJECT
public:
    QvBrandHeader(const QString& title, const QString& subtitle,
                  const QString& productName = QStringLiteral("Quorvanta"), QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle);
    void setProductName(const QString& productName);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QvWordmark* m_wordmark;
    QLabel* m_title;
    QLabel* m_subtitle;
};

// A white size-by-size panel (radius 4, faint-line border, 12 inside) with the QR code of
// the data: byte mode, error correction M, a quiet zone of 4 modules, whole-pixel modules
// drawn without smoothing. Data too long for any QR version leaves the panel empty. Its
// accessible description is the semantic label.
class QvQr : public QWidget {
    Q_OBJECT
public:
    QvQr(const QString& data, int size = 180, const QString& semanticLabel = QString(), QWidget* parent = nullptr);
    void setData(const QString& data);
    void setSemanticLabel(const QString& semanticLabel);
    QString data() const { return m_data; }
    // Modules across the code without its quiet zone; 0 when the data could not be encoded.
    int modules() const { return m_modules; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_data;
    int m_modules = 0;
    QByteArray m_dark; // one byte per module, row by row: non-zero for a dark module
};

// "Privacy policy" and "Terms of service" as text buttons in a row that wraps; a click hands
// the page's address to onOpen. Object names "privacy-policy" and "terms-of-service".
class QvLegalLinks : public QWidget {
    Q_OBJECT
public:
    explicit QvLegalLinks(std::function<void(const QString&)> onOpen, QWidget* parent = nullptr);
    void setOnOpen(std::function<void(const QString&)> onOpen);

private:
    std::function<void(const QString&)> m_onOpen;
};

// Who made the software: the maker's logo (when the build has one), "Developed by" and the
// maker's name, the maker's web address in blue, and "Quorvanta" with the running version.
// A link to the maker's site for assistive technology; a click calls onTap.
class QvMadeBy : public QvTapArea {
    Q_OBJECT
public:
    QvMadeBy(const QString& version, std::function<void()> onTap, QWidget* parent = nullptr);
    void setVersion(const QString& version);
    QSize sizeHint() const override;

private:
    QLabel* m_version;
};

// The pale-blue banner offering an installer update: "Get it" while the version is only
// ready to download, "Install now" once it is downloaded; a close button ("Not now") calls
// onDismiss. Object names "update-action" and "update-dismiss".
class QvUpdateNotice : public QWidget {
    Q_OBJECT
public:
    QvUpdateNotice(bool downloaded, const QString& version, std::function<void()> onAction,
                   std::function<void()> onDismiss, QWidget* parent = nullptr);
    void setDownloaded(bool downloaded);
    void setVersion(const QString& version);
    QString message() const;
    QString actionText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();

    bool m_downloaded;
    QString m_version;
    std::function<void()> m_onAction;
    std::function<void()> m_onDismiss;
    QLabel* m_message;
    QPushButton* m_action;
    QToolButton* m_dismiss;
};

// What reception reads to a new patient before registering them, with the tick box that
// records the patient's agreement (object names "consent-notice" and "consent-tick"). The
// border turns red and the error sentence shows under the tick box while an error is set.
// A click on the tick box calls onChanged with the new value; setAgreed does not.
class QvConsentNotice : public QWidget {
    Q_OBJECT
public:
    QvConsentNotice(bool agreed, std::function<void(bool)> onChanged, const QString& tickLabel,
                    const std::optional<QString>& errorText = std::nullopt, QWidget* parent = nullptr);
    void setAgreed(bool agreed);
    void setTickLabel(const QString& tickLabel);
    void setErrorText(const std::optional<QString>& errorText);
    // After a save refused for want of the tick: brings the error into view and gives the
    // focus to the tick.
    void showRefusal();
    bool agreed() const;
    QString tickLabel() const;
    std::optional<QString> errorText() const { return m_errorText; }
    // The five points as shown.
    static QStringList points();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(bool)> m_onChanged;
    std::optional<QString> m_errorText;
    QCheckBox* m_tick;
    QvClampedText* m_tickLabel;
    QLabel* m_error;
};

} // namespace qv::ui
