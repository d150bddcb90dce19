// Proof that the sanitizer pass still fails on a leak of our own: a process
// that starts Qt's platform integration and draws a window, like the GUI
// tests, and drops a plain block and a QObject from code that Qt's event
// loop calls (so Qt's frames are on the allocation stack, as in every test).
// The test passes only when the leak check names both functions that
// dropped them. A lost QObject and its private part, which Qt allocates,
// point to each other: the object is found only while nothing that Qt
// allocated is suppressed wholesale.

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <cstdlib>
#include <cstring>

namespace
{

void* volatile g_sink = nullptr;

__attribute__((noinline)) void dropBlock()
{
    char* block = static_cast<char*>(std::malloc(4243));
    std::memset(block, 1, 4243);
    g_sink = block;
    g_sink = nullptr;
}

__attribute__((noinline)) void dropObject()
{
    QObject* object = new QObject;
    object->setObjectName(QStringLiteral("dropped"));
    g_sink = object;
    g_sink = nullptr;
}

} // namespace

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QOpenGLContext probe; // loads the GL driver where there is one
    if (!probe.create())
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    QQuickWindow window;
    window.resize(64, 64);
    window.show();
    QTimer::singleShot(200, &app, [] {
        dropBlock();
        dropObject();
        QCoreApplication::quit();
    });
    return app.exec();
}
