#pragma once

#include <QString>
#include <QTemporaryDir>

// Throwaway TLS material for tests, made with the openssl command line in a
// temporary directory that goes with the object. Two unrelated authorities,
// each with a server certificate for 127.0.0.1/localhost and a client
// certificate; keys are 2048-bit RSA in the traditional PEM form.
//
//     TlsFixture tls;
//     QVERIFY2(tls.create(), qPrintable(tls.errorString()));
//     server.setLocalCertificate(tls.serverCert()); ...
//     client.setTLSCert(tls.clientCert()); client.setTLSKey(tls.clientKey());
//     client.setTLSRootCA(tls.caCert());
//
// Every openssl run is bounded by the time-out given to create().
class TlsFixture
{
public:
    TlsFixture();

    // Makes all files; false (see errorString()) when that fails.
    bool create(int timeoutMs = 60000);
    QString errorString() const { return m_error; }

    QString dir() const { return m_dir.path(); }
    QString path(const QString& fileName) const { return m_dir.filePath(fileName); }

    QString caCert() const { return path(QStringLiteral("ca.crt")); }
    QString serverCert() const { return path(QStringLiteral("server.crt")); }
    QString serverKey() const { return path(QStringLiteral("server.key")); }
    QString clientCert() const { return path(QStringLiteral("client.crt")); }
    QString clientKey() const { return path(QStringLiteral("client.key")); }

    // The unrelated authority and what it signed.
    QString otherCaCert() const { return path(QStringLiteral("other-ca.crt")); }
    QString otherServerCert() const { return path(QStringLiteral("other-server.crt")); }
    QString otherServerKey() const { return path(QStringLiteral("other-server.key")); }
    QString otherClientCert() const { return path(QStringLiteral("other-client.crt")); }
    QString otherClientKey() const { return path(QStringLiteral("other-client.key")); }

private:
    bool openssl(const QStringList& args);
    bool writeFile(const QString& name, const QByteArray& content);
    bool makeAuthority(const QString& prefix, const QString& commonName);
    bool makeLeaf(const QString& ca, const QString& name, const QString& commonName,
                  const QString& extensions, int serial);

    QTemporaryDir m_dir;
    QString m_error;
    int m_timeoutMs = 60000;
};
