#pragma once

#include "deferred/deferred.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QVariant>

class Utils
{
public:
    Utils() = delete;

    // Name of a fill level in percent: EMPTY, LOW, OK, ALMOST_FULL, FULL.
    static QString levelToStr(int percent);

    // JSON null for an empty text, else the text.
    static QJsonValue strToJson(const QString& text);

    // JSON null for a missing time, else its ISO 8601 text.
    static QJsonValue dateToJson(const QDateTime& time);

    // Normally distributed around the middle of [min, max] with min and max
    // three deviations away, clamped into the range; min when min >= max.
    static int random(int min, int max);

    // A payload as a log line quotes it: whole up to maxBytes, else its
    // first maxBytes (never splitting a character) and its total size, so
    // that one huge message cannot flood the log.
    static QString excerpt(const QByteArray& data, int maxBytes = ExcerptBytes);
    static constexpr int ExcerptBytes = 300;

    // Settles once: resolved when the object emits the signal, rejected when
    // msec passes first. msec <= 0 waits without a time-out. The signal's
    // arguments are ignored.
    template <typename Object, typename Signal>
    static Deferred<> waitSignal(Object* object, Signal signal, int msec);
};

template <typename Object, typename Signal>
Deferred<> Utils::waitSignal(Object* object, Signal signal, int msec)
{
    Deferred<> result;
    QTimer* timer = new QTimer(object);
    QSharedPointer<QMetaObject::Connection> connection(new QMetaObject::Connection);

    *connection = QObject::connect(object, signal, object, [result, timer, connection]() mutable {
        QObject::disconnect(*connection);
        timer->stop();
        timer->deleteLater();
        result.resolve();
    });

    QObject::connect(timer, &QTimer::timeout, object, [result, timer, connection]() mutable {
        QObject::disconnect(*connection);
        timer->deleteLater();
        result.reject();
    });

    if (msec > 0) {
        timer->setSingleShot(true);
        timer->setInterval(msec);
        timer->start();
    }
    return result;
}

// Text forms used by the local database and JSON documents.
QDateTime strToDate(const QString& text);
QVariant dateToStr(const QDateTime& time);
QJsonObject strToJson(const QByteArray& json);
QByteArray jsonToStr(const QJsonObject& object);
