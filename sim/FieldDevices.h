#pragma once

#include "HostPort.h"
#include "Yard.h"
#include "util/Result.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>

namespace station::sim {

class Transcript;

// How a simulated field device behaves; set through the admin endpoint's scale switch.
enum class FieldMode {
    Up,      // frames and inputs as the yard is
    Silent,  // the indicators send nothing and the IO module is unreachable (power cut)
    Garbage, // the indicators send line noise and the IO module answers with an exception
};

// Frames of the two indicator outputs the simulator plays (written independently of the
// service that reads them, so that each checks the other). A tare makes the frame a net one:
// the weight less the tare, flagged net (stx18 also sends the tare in its tare field).
std::string stx18Frame(double kg, bool motion, bool overload, std::optional<double> tareKg = std::nullopt); // with checksum
std::string asciiTonnesLine(double kg, bool motion, bool overload, std::optional<double> tareKg = std::nullopt);
// '=' and the display text (sign '0' or '-', seven digits, kilograms without decimals),
// backwards (lowest digit first) or in reading order. No terminator, no motion flag.
std::string eqFrame(double kg, bool reversed);

// A weighing indicator on a pseudo-terminal: the slave's path is linked at a stable path
// (e.g. <data>/tty-scale1), ten frames a second of the lane's weight, with the motion flag
// while a truck moves on the scale. Changes worth a look go to the transcript.
class SerialIndicator {
public:
    enum class Output { Stx18, AsciiTonnes, EqRev, EqFwd };

    SerialIndicator(Yard& yard, LaneId lane, Output output, std::filesystem::path link, Transcript& transcript);
    ~SerialIndicator();
    SerialIndicator(const SerialIndicator&) = delete;
    SerialIndicator& operator=(const SerialIndicator&) = delete;

    Result<void> start();
    void stop();
    void setMode(FieldMode mode) { m_mode = mode; }
    // As someone pressing TARE at the indicator: from now on it sends net frames, the load
    // less this tare; nothing goes back to gross frames. The '=' outputs have no net flag and
    // send the net weight as it is.
    void setTare(std::optional<double> kg);
    const std::filesystem::path& link() const { return m_link; }
    std::string ptyName() const { return m_ptyName; }

private:
    void run();

    Yard& m_yard;
    LaneId m_lane;
    Output m_output;
    std::filesystem::path m_link;
    Transcript& m_transcript;
    std::atomic<FieldMode> m_mode{FieldMode::Up};
    std::atomic<bool> m_stopping{false};
    std::mutex m_tareMutex;
    std::optional<double> m_tareKg;
    int m_master = -1;
    int m_slave = -1;
    std::string m_ptyName;
    std::thread m_thread;
};

// An IO module as a Modbus TCP server on loopback: discrete inputs 0 to 3 are curtains 1 to 4
// (1 = interrupted). Several clients at once; changes of the inputs go to the transcript.
class ModbusIoModule {
public:
    ModbusIoModule(Yard& yard, Transcript& transcript);
    ~ModbusIoModule();
    ModbusIoModule(const ModbusIoModule&) = delete;
    ModbusIoModule& operator=(const ModbusIoModule&) = delete;

    // Port 0 picks a free port. Returns the bound port.
    Result<int> start(const std::string& host, int port);
    void stop();
    bool running() const { return m_thread.joinable(); }
    void setMode(FieldMode mode) { m_mode = mode; }
    // Discrete inputs the module serves; by default they follow the yard's curtains.
    void overrideInputs(std::optional<std::array<bool, 4>> inputs);

private:
    void run(int listenFd);
    std::array<bool, 4> inputs();

    Yard& m_yard;
    Transcript& m_transcript;
    std::atomic<FieldMode> m_mode{FieldMode::Up};
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::optional<std::array<bool, 4>> m_override;
    std::optional<std::array<bool, 4>> m_lastServed;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace station::sim
