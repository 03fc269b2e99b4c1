#pragma once

// The first screen of a computer that holds no clinic yet: set up a new clinic here, or add
// this computer to a clinic that is already registered. It keeps nothing and calls no
// service; its host shows what follows a choice.

#include <QWidget>

#include <functional>

namespace qv::screens {

class WelcomeScreen : public QWidget {
    Q_OBJECT
public:
    // Object names of the two choices: "welcome-new-clinic" and "welcome-already-registered".
    // The first choice holds the focus when the page opens, so Enter or Space takes it.
    WelcomeScreen(std::function<void()> onNewClinic, std::function<void()> onAlreadyRegistered,
                  QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* m_first;
    bool m_focused = false;
};

} // namespace qv::screens
