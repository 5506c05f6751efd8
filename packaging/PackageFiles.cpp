// Writes the files of the package that the program itself defines, from the
// program's own code, so they cannot drift from what it does at run time:
//   quorvel_package_files unit EXE FILE   the unit "/INSTALL" writes for EXE
//   quorvel_package_files icons FOLDER    the icon as FOLDER/hicolor/NxN/apps/quorvel.png
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <exception>
#include <string>

#include "app/AppIcon.h"
#include "app/KeldorService.h"
#include "platform/Files.h"

namespace {

int Usage() {
    std::fputs("usage: quorvel_package_files unit EXE FILE | icons FOLDER\n", stderr);
    return 2;
}

int WriteUnit(const std::string& exe, const std::string& file) {
    const std::string text = TKeldorService::UnitText(exe);
    // A unit file is read by everybody, as /INSTALL makes its own.
    if (const int error = ReplaceFileContent(file, text, 0644)) {
        std::fprintf(stderr, "quorvel_package_files: cannot write %s: %s\n", file.c_str(), ErrnoText(error).c_str());
        return 1;
    }
    return 0;
}

int WriteIcons(int argc, char** argv, const QString& folder) {
    QApplication app(argc, argv);
    const QIcon icon = ApplicationIcon();
    QSize largest;
    for (const QSize& size : icon.availableSizes())
        if (size.width() > largest.width())
            largest = size;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        // The sizes the program draws are taken as they are; larger ones are
        // scaled from its largest.
        QPixmap pixmap = icon.pixmap(QSize(size, size));
        if (pixmap.width() != size)
            pixmap = icon.pixmap(largest).scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        const QString dir = QString("%1/hicolor/%2x%2/apps").arg(folder).arg(size);
        if (!QDir().mkpath(dir) || !pixmap.save(dir + "/quorvel.png", "PNG")) {
            std::fprintf(stderr, "quorvel_package_files: cannot write %s/quorvel.png\n", dir.toLocal8Bit().constData());
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string what = argc > 1 ? argv[1] : "";
        if (what == "unit" && argc == 4)
            return WriteUnit(argv[2], argv[3]);
        if (what == "icons" && argc == 3)
            return WriteIcons(argc, argv, QString::fromLocal8Bit(argv[2]));
        return Usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvel_package_files: %s\n", e.what());
        return 1;
    }
}
