/*
 * Starts the central console: a help request is answered at once, otherwise the Qt application and
 * its font are set up, the window is built and the event loop runs.
 */
#include "central/CentralPrompts.h"
#include "central/CentralSettings.h"
#include "central/CentralWindow.h"
#include "util/StationPaths.h"

#include <QApplication>
#include <QFont>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Checked before QApplication exists, so help prints even without a display.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("lanecam_central: the central room's console of the weighbridge stations.\n"
                        "Settings in $LANECAM_CENTRAL_HOME/central.ini (default ~/.local/share/lanecam-central).\n"
                        "LANECAM_CENTRAL_PAINT_LOG=FILE appends \"<painted ms> <latency ms>\" per lane state painted.\n");
            return 0;
        }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("lanecam_central"));
    // Drawn as the station's own windows are: 宋体, else the system's CJK face.
    QFont font;
    font.setFamilies({QStringLiteral("SimSun"), QStringLiteral("宋体"), QStringLiteral("WenQuanYi Zen Hei"),
                      QStringLiteral("Noto Sans CJK SC")});
    // Pixels, not points, so the size does not follow the screen's DPI setting.
    font.setPixelSize(16);
    QApplication::setFont(font);
    // Declared before the window that is given it, so it is destroyed after that window.
    station::central::DialogCentralPrompts prompts;
    station::central::CentralWindow window(station::central::centralFolder(), prompts,
                                           station::environmentText("LANECAM_CENTRAL_PAINT_LOG"));
    window.showMaximized();
    return app.exec();
}
