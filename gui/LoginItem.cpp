/*
 * Keeps the XDG autostart entry in step with the open-at-login setting. registerLoginItem writes
 * or removes the file named by autostartFilePath, and getAutoStartUp reads it back. Failures come
 * back as an ErrorInfo whose reason is the strerror text of the code.
 */
#include "LoginItem.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include "AppLog.h"
#include "FileUtil.h"

namespace corvane::gui {
namespace {

ErrorInfo loginItemError(long code, const QString& description, const QString& path) {
    ErrorInfo error;
    error.domain = "CorvaneLoginItem";
    error.code = code;
    error.description = description;
    error.reason = QString::fromUtf8(std::strerror(static_cast<int>(code)));
    error.suggestion = "Check that the autostart directory can be written.";
    error.userInfo = {{"path", path}};
    return error;
}

// Desktop entry text: backslash first, then the characters that are special
// inside a quoted Exec argument, then the string-level escape of backslashes.
QString quoteExecArgument(const QString& arg) {
    QString quoted;
    for (QChar c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted = "\"" + quoted + "\"";
    // Example: a"b becomes a\"b, then "a\"b", then "a\\"b" once every backslash is doubled.
    return quoted.replace("\\", "\\\\");
}

}  // namespace

QString autostartFilePath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset, empty or relative XDG_CONFIG_HOME falls back to ~/.config.
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + "/.config";
    return config + "/autostart/Corvane.desktop";
}

QString desktopExecValue(const QString& program) { return quoteExecArgument(program); }

bool getAutoStartUp() {
    const QString path = autostartFilePath();
    // A file that exists but cannot be opened still counts as registered.
    bool registered = QFileInfo(path).isFile();
    if (registered) {
        QFile file(path);
        // Spaces are removed and case is folded, so "Hidden = True" also turns it off; any one
        // such line is enough.
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (line.trimmed().replace(" ", "").toLower() == "hidden=true") registered = false;
    }
    if (registered)
        logBracketed(LogLevel::Info, "AppDelegate", "-[AppDelegate getAutoStartUp]", __LINE__,
                     "The service has been successfully registered and is eligible to run");
    else
        logBracketed(LogLevel::Error, "AppDelegate", "-[AppDelegate getAutoStartUp]", __LINE__,
                     "The service hasn\u2019t registered with the Service Management Framework, or the service "
                     "attempted to reregister after it was already registered");
    return registered;
}

std::optional<ErrorInfo> registerLoginItem(bool on, const QString& program) {
    const QString path = autostartFilePath();
    if (!on) {
        // Turning it off succeeds when the file is already gone or removing it works.
        if (!QFileInfo::exists(path) || QFile::remove(path)) return std::nullopt;
        // A failed remove that leaves errno at 0 is reported as EACCES.
        return loginItemError(errno != 0 ? errno : EACCES, "The login item could not be removed.", path);
    }
    // mkpath also succeeds when the directory already exists.
    if (!QDir().mkpath(QFileInfo(path).path()))
        return loginItemError(EACCES, "The autostart directory could not be created.", path);
    const QString text = QString("[Desktop Entry]\nType=Application\nName=Corvane\n"
                                 "Comment=Map TTY to Ulbar IP address.\nExec=%1\nIcon=Corvane\n"
                                 "Terminal=false\nX-GNOME-Autostart-enabled=true\n")
                             .arg(desktopExecValue(program));
    std::string error;
    // The entry is written whole in one step with mode 0644. On failure, errno, or EIO when errno
    // is 0, becomes the error code.
    if (writeFileAtomically(path.toStdString(), text.toStdString(), 0644, error) != WriteResult::Ok)
        return loginItemError(errno != 0 ? errno : EIO, "The login item could not be written: " +
                                                           QString::fromStdString(error), path);
    return std::nullopt;
}

}  // namespace corvane::gui
