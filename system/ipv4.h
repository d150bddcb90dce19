#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// One IPv4 configuration of a network interface. The map is the whole
// state: its owners compare it with a freshly received map to tell whether
// anything changed, so it is kept exactly as the setters leave it.
class IPv4 : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString address READ address WRITE setAddress NOTIFY addressChanged)
    Q_PROPERTY(QString gateway READ gateway WRITE setGateway NOTIFY gatewayChanged)
    Q_PROPERTY(QString mask READ mask WRITE setMask NOTIFY maskChanged)
    Q_PROPERTY(QString dns0 READ dns0 WRITE setDns0 NOTIFY dns0Changed)
    Q_PROPERTY(QString dns1 READ dns1 WRITE setDns1 NOTIFY dns1Changed)

public:
    explicit IPv4(QObject* parent = nullptr);

    const QVariantMap& toMap() const { return m_map; }
    void fromMap(const QVariantMap& map);

    QString address() const;
    QString mask() const;
    QString gateway() const;
    QString dns0() const;
    QString dns1() const;

    void setAddress(const QString& address);
    void setMask(const QString& mask);
    void setGateway(const QString& gateway);
    void setDns0(const QString& dns0);
    void setDns1(const QString& dns1);

signals:
    void addressChanged();
    void maskChanged();
    void gatewayChanged();
    void dns0Changed();
    void dns1Changed();

private:
    QString text(const QString& key) const;
    // True when the stored text changed.
    bool store(const QString& key, const QString& value);

    QVariantMap m_map;
};
