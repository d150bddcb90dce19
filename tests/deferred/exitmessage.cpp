// Helper program for the exit-message check: the registry reports its own
// destruction at exit only if a deferred result ever registered a callback.

#include "deferred/deferred.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    {
        QCoreApplication app(argc, argv);
        if (app.arguments().contains(QStringLiteral("--register"))) {
            Deferred<int> d;
            d.done([](int) {});
            d.resolve(1);
        }
    }
    return 0;
}
