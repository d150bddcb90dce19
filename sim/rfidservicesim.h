#pragma once

#include "sim/laneworld.h"
#include "sim/servicesim.h"

#include <QStringList>

// Simulated RFID reader service. Reads and writes the card that lies on
// the RFID position of the lane world.
//
// Topics under the base (e.g. "zarn/rfid"): retained "/info" and "/status";
// events "/card/found", "/card/removed", "/card/autoread"; commands
// "/enable", "/disable", "/card/create", "/card/read", "/card/write" on
// method + "/request/" + id, answered on method + "/response/" + id.
class RfidServiceSim : public ServiceSim
{
    Q_OBJECT

public:
    enum State { Init = 0, Idle = 1, Searching = 2, CardFound = 3, Updating = 4, Error = 5 };

    RfidServiceSim(manager::MqttClient& client, LaneWorld& world,
                   const QString& baseTopic = QStringLiteral("zarn/rfid"), QObject* parent = nullptr);

    State state() const { return m_state; }
    bool autoread() const { return m_autoread; }
    // Back to a fresh reader: autoread off, usual report order (state and
    // faults apart).
    void resetReader()
    {
        m_autoread = false;
        m_reportFirst = false;
        m_statusFirst = false;
    }

    // Report orders a real service may use. Report first: a card already in
    // the field when "/enable" arrives is reported before the answer (the
    // CardFound status after it, unless status first). Status first: the
    // CardFound status goes out before "/card/found".
    void setReportFirst(bool on) { m_reportFirst = on; }
    bool reportFirst() const { return m_reportFirst; }
    void setStatusFirst(bool on) { m_statusFirst = on; }
    bool statusFirst() const { return m_statusFirst; }

    // A reader fault (Error or Updating) with its error text; commands are
    // refused until it is cleared, which brings the reader back to Idle.
    void setReaderFault(int state, const QString& error);
    void clearReaderFault();

    // Time the reader takes to find a card that lies in its field (ms).
    void setSearchDelay(int msec) { m_searchDelay = msec; }
    int searchDelay() const { return m_searchDelay; }

    // Card templates the reader can create and write.
    QStringList templates() const { return m_templates; }

    QJsonObject info() const override;
    QJsonObject status() const override;

    // Card data of a freshly created card of `templateName`.
    static QJsonObject blankData(const QString& templateName);

protected:
    void handleCommand(const Command& command) override;
    QJsonObject refusal(const SimFault& fault) const override;
    QJsonObject invalidRequest() const override;

private:
    void setState(State state);
    void onRfidArrived(SimCardPtr card);
    void onRfidLeft(SimCardPtr card);
    void scheduleSearch();
    // Reports the card in the field. With `holdStatus` (and not status
    // first) the CardFound status is left to the caller: true when it is.
    bool cardFound(bool holdStatus = false);
    QJsonObject completed(const QJsonObject& card = QJsonObject()) const;
    QJsonObject refused(const QString& what) const;
    Publication statusPub();

    LaneWorld& m_world;
    State m_state = Idle;
    QString m_error;
    bool m_autoread = false;
    bool m_reportFirst = false;
    bool m_statusFirst = false;
    int m_searchDelay = 50;
    quint64 m_searchSerial = 0;
    SimCardPtr m_found;
    QStringList m_templates { QStringLiteral("DOVOr1") };
};
