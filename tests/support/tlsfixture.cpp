/*
 * Builds throwaway keys and certificates by running the openssl command-line tool inside the
 * object's temporary directory. create writes three configuration files and then makes two
 * authorities, each of which signs one server and one client certificate. Every step runs only if
 * all earlier ones succeeded, so the first failure stops the chain and leaves its message in
 * m_error. All openssl runs go through openssl(), which uses the temporary directory as its
 * working directory, so plain relative file names are enough.
 */
#include "tests/support/tlsfixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

namespace
{

// "req" needs a distinguished-name section even though -subj overrides it. The v3_ca section,
// chosen with -extensions, marks the self-signed certificate as a CA allowed to sign certificates.
const char* const authorityConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
)";

const char* const serverExtensions = R"(basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

// Marked for client authentication only, with no subject alternative names.
const char* const clientExtensions = R"(basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

} // namespace

TlsFixture::TlsFixture() = default;

bool TlsFixture::create(int timeoutMs)
{
    // Stored first, because every openssl run reads it.
    m_timeoutMs = timeoutMs;
    // The directory is created when the object is constructed; it is invalid if that failed.
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory: ") + m_dir.errorString();
        return false;
    }
    // The order matters: the config files come before the openssl runs, and each authority is made
    // before the leaves that read its .crt and .key. Serials differ within each authority.
    return writeFile(QStringLiteral("authority.cnf"), authorityConfig) &&
           writeFile(QStringLiteral("server.ext"), serverExtensions) &&
           writeFile(QStringLiteral("client.ext"), clientExtensions) &&
           makeAuthority(QStringLiteral("ca"), QStringLiteral("Kvet Test CA")) &&
           makeLeaf(QStringLiteral("ca"), QStringLiteral("server"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("server.ext"), 1001) &&
           makeLeaf(QStringLiteral("ca"), QStringLiteral("client"), QStringLiteral("kvet-test-device"),
                    QStringLiteral("client.ext"), 1002) &&
           makeAuthority(QStringLiteral("other-ca"), QStringLiteral("Unrelated Test CA")) &&
           makeLeaf(QStringLiteral("other-ca"), QStringLiteral("other-server"), QStringLiteral("127.0.0.1"),
                    QStringLiteral("server.ext"), 2001) &&
           makeLeaf(QStringLiteral("other-ca"), QStringLiteral("other-client"),
                    QStringLiteral("kvet-other-device"), QStringLiteral("client.ext"), 2002);
}

bool TlsFixture::writeFile(const QString& name, const QByteArray& content)
{
    QFile file(path(name));
    // A short write also counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        m_error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

bool TlsFixture::openssl(const QStringList& args)
{
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    // Merged channels put stderr into the error message below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForStarted(m_timeoutMs)) {
        m_error = QStringLiteral("openssl does not start: ") + process.errorString();
        return false;
    }
    // Starting and finishing are bounded separately, so one run can take up to twice m_timeoutMs.
    if (!process.waitForFinished(m_timeoutMs)) {
        // Killed, then given up to a second to exit before the QProcess goes out of scope.
        process.kill();
        process.waitForFinished(1000);
        m_error = QStringLiteral("openssl %1 timed out").arg(args.join(QLatin1Char(' ')));
        return false;
    }
    // A crash or a non-zero exit code fails the run; the merged output goes into the message.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = QStringLiteral("openssl %1 failed: %2")
                      .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

bool TlsFixture::makeAuthority(const QString& prefix, const QString& commonName)
{
    // -traditional writes the key in PKCS#1 form. req -x509 self-signs the certificate, valid for
    // two days.
    return openssl({QStringLiteral("genrsa"), QStringLiteral("-traditional"), QStringLiteral("-out"),
                    prefix + QStringLiteral(".key"), QStringLiteral("2048")}) &&
           openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-new"),
                    QStringLiteral("-key"), prefix + QStringLiteral(".key"), QStringLiteral("-config"),
                    QStringLiteral("authority.cnf"), QStringLiteral("-extensions"), QStringLiteral("v3_ca"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName, QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-out"), prefix + QStringLiteral(".crt")});
}

bool TlsFixture::makeLeaf(const QString& ca, const QString& name, const QString& commonName,
                          const QString& extensions, int serial)
{
    // Three runs: a key, a signing request whose subject comes from -subj, and a certificate
    // signed by the given authority with the given serial and extensions file, valid for two days.
    return openssl({QStringLiteral("genrsa"), QStringLiteral("-traditional"), QStringLiteral("-out"),
                    name + QStringLiteral(".key"), QStringLiteral("2048")}) &&
           openssl({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"),
                    name + QStringLiteral(".key"), QStringLiteral("-config"), QStringLiteral("authority.cnf"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName, QStringLiteral("-out"),
                    name + QStringLiteral(".csr")}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    name + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".crt"),
                    QStringLiteral("-CAkey"), ca + QStringLiteral(".key"), QStringLiteral("-set_serial"),
                    QString::number(serial), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), extensions, QStringLiteral("-out"),
                    name + QStringLiteral(".crt")});
}
