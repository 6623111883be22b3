#pragma once

#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>

class COVAppDlg;

// The running copy's face on the D-Bus session bus: a second start asks it to show the
// options, and any program may hand it a file to share.
//   service net.quillonet.Orvella, object /net/quillonet/Orvella,
//   interface net.quillonet.Orvella: ShowOptions(), ShareFile(s path),
//   ListRenderers() -> as (one "name\tmodel\tudn\taddress[\tplaying]" per renderer),
//   PlayOn(s nameOrUdn), StopOn(s nameOrUdn)
class COVAppService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.quillonet.Orvella")
public:
    static constexpr const char* kService = "net.quillonet.Orvella";
    static constexpr const char* kPath = "/net/quillonet/Orvella";
    static constexpr const char* kInterface = "net.quillonet.Orvella";
    static constexpr const char* kInvalidFileError = "net.quillonet.Orvella.Error.InvalidFile";
    static constexpr const char* kRendererError = "net.quillonet.Orvella.Error.Renderer";

    explicit COVAppService(COVAppDlg* controller, QObject* parent = nullptr);

    // Why `path` cannot be shared, or empty when it can: it must be an absolute path of an
    // existing, readable regular file (any program on the bus may call us).
    static QString CheckShareablePath(const QString& path);

public slots:
    void ShowOptions();
    void ShareFile(const QString& path);
    QStringList ListRenderers();
    void PlayOn(const QString& nameOrUdn);
    void StopOn(const QString& nameOrUdn);

private:
    // Answers a failed renderer request with `why` (when it came over D-Bus).
    void Refuse(const QString& why);

    COVAppDlg* controller_;
};
