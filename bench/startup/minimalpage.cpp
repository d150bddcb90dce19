// The reference program of bench_startup: the smallest Qt Quick page that
// the terminal's own screen can be compared with, started the same way (one
// 1024x600 window with one Rectangle, the same high-DPI attribute and the
// same choice of renderer when OpenGL is missing).
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>

int main(int argc, char* argv[])
{
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);

    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        QOpenGLContext probe;
        if (!probe.create())
            QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    }

    QQmlApplicationEngine engine;
    engine.loadData(QByteArrayLiteral("import QtQuick 2.15\n"
                                      "import QtQuick.Window 2.15\n"
                                      "Window {\n"
                                      "    width: 1024; height: 600; visible: true\n"
                                      "    Rectangle { anchors.fill: parent; color: \"#20406a\" }\n"
                                      "}\n"));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
