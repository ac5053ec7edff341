#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace station {

// A connection to an office process that accepts UNO remote calls on a local pipe, and the
// two things the station asks of it. The only place that speaks UNO.
//
// Calls block until the office answers; an office that never answers blocks them until
// disconnect() is called from another thread or the office process ends, which makes them
// return with Lost at once. Any thread; calls may run on two threads at once.
class UnoOfficeClient {
public:
    enum class Outcome {
        Ok,
        NotListening, // nothing accepts on the pipe (yet)
        Lost,         // the connection broke or was dropped: the office ended or was stopped
        Refused,      // the office answered but would not load or store the document
    };
    struct Answer {
        Outcome outcome = Outcome::Ok;
        std::string message;
        bool ok() const { return outcome == Outcome::Ok; }
    };

    UnoOfficeClient();
    ~UnoOfficeClient();
    UnoOfficeClient(const UnoOfficeClient&) = delete;
    UnoOfficeClient& operator=(const UnoOfficeClient&) = delete;

    // One attempt; replaces a connection made before.
    Answer connect(const std::string& pipeName);
    bool connected() const;
    // Drops the connection (the office keeps running); a call in progress, or a connect()
    // waiting for the office to answer, returns with Lost or NotListening at once.
    void disconnect();
    // Disconnects for good: every later connect() fails at once.
    void shutdown();

    // Loads the workbook hidden and read-only, with macros and links off, stores it as PDF
    // (replacing `pdf`) and closes it.
    Answer convertToPdf(const std::filesystem::path& workbook, const std::filesystem::path& pdf);
    // Has the office convert a workbook of its own once, so that the first ticket does not
    // pay for loading the spreadsheet and PDF parts. Its files go into `folder`.
    Answer warmUp(const std::filesystem::path& folder);

private:
    struct Remote;
    std::shared_ptr<Remote> remote() const;

    mutable std::mutex m_mutex;
    std::shared_ptr<Remote> m_remote;
    std::shared_ptr<Remote> m_pending; // being connected
    bool m_shutDown = false;

};

} // namespace station
