#pragma once

#include "lane/zezcamera.h"

// A container code camera ("ccr1", "ccr2"): reads container data messages.
class Container : public ZEZCamera
{
    Q_OBJECT
public:
    explicit Container(const QUrl& url, QObject* parent = nullptr);

public slots:
    bool processData(const QByteArray& data, QSharedPointer<ZEZReading> reading) override;
};
