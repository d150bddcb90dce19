#pragma once

#include "lane/zezcamera.h"

// A licence plate camera ("alpr1", "alpr2"): reads plate data messages.
class Plate : public ZEZCamera
{
    Q_OBJECT
public:
    explicit Plate(const QUrl& url, QObject* parent = nullptr);

public slots:
    bool processData(const QByteArray& data, QSharedPointer<ZEZReading> reading) override;
};
