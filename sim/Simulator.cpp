/*
 * Builds the simulated yard from a configuration, runs its services and turns scenario names into
 * trucks, then judges how the visits ended. start() has to come first: it makes the transcript,
 * services and driver that most other methods dereference, and stop() takes them down with the
 * order store closed last. The scale is played in one of two ways, chosen by fieldDevices: the
 * HTTP scale service, or two serial indicators with a Modbus IO module, and the scale methods
 * branch on that. startScenario() builds plans from the seed and hands them to the driver, which
 * calls back through the yard hooks for orders and device faults. summary() joins the driver's
 * reports with the stored orders, and the text, the overall result and the cheats verdict are read
 * from its JSON.
 */
#include "Simulator.h"

#include "AdminServer.h"
#include "HostPort.h"
#include "util/StationPaths.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace station::sim {

namespace {

// Beside the program in a build tree; the package keeps it with the demo yard's files.
std::filesystem::path defaultSeedFile()
{
    constexpr const char* name = "lanecam-sim-seed.json";
    if (runsInstalled()) return std::filesystem::path(STATION_INSTALL_SIM_DATA_DIR) / name;
    return programFolder() / name;
}

// Cuts the text at the separator and drops empty items, so "demo,,bulk" gives two items and an
// empty text gives none. startScenario() relies on that: an empty role there has a meaning of its
// own and must not come from the input.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, separator))
        if (!item.empty()) out.push_back(item);
    return out;
}

} // namespace

// The yard reads m_config, not the parameter, which has been moved from by then. This works
// because m_config is declared before m_yard in the class and so is initialised first; keep that
// order. The swing is handed on as a fraction, so 5 percent becomes 0.05.
Simulator::Simulator(SimConfig config)
    : m_config(std::move(config)),
      m_yard(Yard::Options{m_config.randomSeed, m_config.noiseKg, 10, m_config.swingPercent / 100.0})
{
}

Simulator::~Simulator()
{
    stop();
}

// Runs in two phases. Up to m_started, a failure just returns, since no service is running yet;
// after it, a failure goes through the fail lambda, which stops whatever has come up. A call on a
// running simulator succeeds without doing anything.
Result<void> Simulator::start()
{
    if (m_started) return {};
    const auto folder = m_config.dataFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error{2, "cannot create data folder " + folder.string() + ": " + ec.message()};
    // The old files go before the transcript and the store are opened on the same paths. Errors
    // are not looked at here, and a file that does not exist is no error for remove().
    if (m_config.reset) {
        std::filesystem::remove(folder / "orders.sqlite", ec);
        std::filesystem::remove(folder / "transcript.jsonl", ec);
        std::filesystem::remove(folder / "summary.json", ec);
    }
    m_transcript = std::make_unique<Transcript>(folder / "transcript.jsonl", !m_config.quiet);

    const auto seedFile = m_config.seedFile.empty() ? defaultSeedFile() : m_config.seedFile;
    auto seed = loadSeed(seedFile);
    if (!seed) return seed.error();
    m_seed = seed.value();

    // The addresses are parsed before the store is opened or a port is bound, so a wrong one ends
    // the start early. The numbers are the ports passed as defaults to the parser.
    const auto backend = parseHostPort(m_config.backend, 8090);
    const auto scale = parseHostPort(m_config.scale, 44444);
    const auto admin = parseHostPort(m_config.admin, 8119);
    const auto modbus = parseHostPort(m_config.modbus, 1502);
    if (!backend || !scale || !admin || !modbus)
        return Error{2, "backend, scale, modbus and admin need loopback HOST:PORT addresses"};
    // Only a check: the parsed camera addresses are thrown away, and the cameras are given the
    // configured text itself further down.
    if (!parseHostPort(m_config.arrivalCamera, 8117) || !parseHostPort(m_config.leaveCamera, 8117))
        return Error{2, "camera addresses must be loopback HOST or HOST:PORT"};

    if (auto r = m_store.open(folder / "orders.sqlite"); !r) return r;
    // Orders are seeded only into an empty store, so what earlier runs did to them survives a
    // restart unless reset removed the database.
    if (!m_store.hasOrders()) {
        for (const auto& order : m_seed.orders)
            if (auto r = m_store.insert(order); !r) return Error{2, "seeding order failed: " + r.error().message};
        m_transcript->record("yard", "backend", "seed", std::to_string(m_seed.orders.size()) + " 个订单已载入");
    }
    // Users follow the seed at every start, so a changed password takes effect on restart.
    for (const auto& user : m_seed.users) m_store.putUser(user.user, user.passwordDigest);

    // The services are built here but not yet started. The store and transcript they refer to
    // exist already, and the driver comes after the cameras it takes. The scale service is built
    // even when field devices play the scale, so scale() has an object to return in both cases.
    BackendService::Options backendOptions;
    backendOptions.tokenLifetime = std::chrono::seconds(m_config.tokenLifetimeSeconds);
    m_backendService = std::make_unique<BackendService>(m_store, *m_transcript, backendOptions);
    m_backendServer = std::make_unique<BackendServer>(*m_backendService, m_faults, *m_transcript);
    m_scale = std::make_unique<ScaleService>(m_yard, *m_transcript);
    m_arrivalCamera = std::make_unique<NetcamCamera>("arrival", m_config.arrivalCamera, *m_transcript);
    m_leaveCamera = std::make_unique<NetcamCamera>("leave", m_config.leaveCamera, *m_transcript);
    m_driver = std::make_unique<ScenarioDriver>(m_yard, *m_arrivalCamera, *m_leaveCamera, *m_transcript,
                                                m_config.timing);
    // The hooks look up the IO module and the indicators when they are called, not now, because
    // those are created further down and only with field devices. Without them the two device
    // hooks answer false.
    YardHooks& hooks = m_hooks;
    hooks.openOrder = [this](const TruckPlan& plan) { return openOrderFor(plan); };
    hooks.ioModuleFailing = [this](bool failing) {
        if (!m_ioModule) return false;
        // Two sources can make the module fail: a truck's cheat through this hook and
        // setScaleFailing(). When the cheat ends while m_fieldFailing is still set, the module
        // stays on Garbage rather than returning to Up.
        m_ioModule->setMode(failing || m_fieldFailing ? FieldMode::Garbage : FieldMode::Up);
        m_transcript->record("yard", "io", "service", failing ? "IO模块故障,应答异常" : "IO模块恢复正常");
        return true;
    };
    hooks.indicatorTare = [this](LaneId lane, std::optional<double> tareKg) {
        SerialIndicator* i = indicator(lane);
        if (!i) return false;
        i->setTare(tareKg);
        return true;
    };
    m_driver->setHooks(hooks);
    m_admin = std::make_unique<AdminServer>(*this);
    // Set before the first server starts, because stop() returns at once while it is false, and
    // the fail lambda below needs stop() to do its work on a half-started yard.
    m_started = true;

    auto fail = [this](const Error& e) {
        stop();
        return e;
    };
    // The server reports the port it really got, which differs from the configured one when that
    // is 0. The stored port is the one published in ports.json.
    auto b = m_backendServer->start(backend->host, backend->port);
    if (!b) return fail(b.error());
    m_backendPort = b.value();
    if (m_config.fieldDevices) {
        // The scale's address is the real service's to take; the yard plays what it reads.
        const auto absolute = std::filesystem::absolute(folder, ec);
        // By default the two lanes speak different formats. "eqrev" and "eqfwd" put both lanes on
        // the same one, and any other value leaves the defaults in place.
        auto arrival = SerialIndicator::Output::Stx18, leave = SerialIndicator::Output::AsciiTonnes;
        if (m_config.fieldFormat == "eqrev") arrival = leave = SerialIndicator::Output::EqRev;
        if (m_config.fieldFormat == "eqfwd") arrival = leave = SerialIndicator::Output::EqFwd;
        m_arrivalIndicator = std::make_unique<SerialIndicator>(m_yard, LaneId::Arrival, arrival, absolute / "tty-scale1",
                                                               *m_transcript);
        m_leaveIndicator = std::make_unique<SerialIndicator>(m_yard, LaneId::Leave, leave, absolute / "tty-scale2",
                                                             *m_transcript);
        m_ioModule = std::make_unique<ModbusIoModule>(m_yard, *m_transcript);
        if (auto r = m_arrivalIndicator->start(); !r) return fail(r.error());
        if (auto r = m_leaveIndicator->start(); !r) return fail(r.error());
        auto m = m_ioModule->start(modbus->host, modbus->port);
        if (!m) return fail(m.error());
        m_modbusPort = m.value();
        // Nothing is bound for the scale in this mode, so the configured port is taken over
        // unchanged, unlike the other branch, where the service reports its port.
        m_scalePort = scale->port;
        // Set only once both indicators and the module are up. setScaleRunning() compares against
        // it to tell a real change from a repeated request.
        m_fieldRunning = true;
    } else {
        auto s = m_scale->start(scale->host, scale->port);
        if (!s) return fail(s.error());
        m_scalePort = s.value();
    }
    if (auto r = m_arrivalCamera->start(); !r) return fail(r.error());
    if (auto r = m_leaveCamera->start(); !r) return fail(r.error());
    if (!m_config.rtsp.empty()) {
        const auto rtsp = parseHostPort(m_config.rtsp, 8554);
        if (!rtsp) return fail(Error{2, "--rtsp needs a loopback HOST:PORT address"});
        RtspStreams::Options video;
        video.host = rtsp->host;
        video.port = rtsp->port;
        video.h265 = m_config.rtspH265;
        // The text is cut at the first colon, so the password may contain more of them: "cam:a:b"
        // gives user "cam" and password "a:b". Without a colon neither field is set and both keep
        // their defaults.
        if (const auto colon = m_config.rtspUser.find(':'); colon != std::string::npos) {
            video.user = m_config.rtspUser.substr(0, colon);
            video.password = m_config.rtspUser.substr(colon + 1);
        }
        // The video asks for the plate through plateInFront(), which reads the two cameras; they
        // have been created and started by this point.
        m_video = std::make_unique<RtspStreams>(video, [this](int camera) { return plateInFront(camera); });
        if (auto r = m_video->start(); !r) return fail(r.error());
    }
    auto a = m_admin->start(admin->host, admin->port);
    if (!a) return fail(a.error());
    m_adminPort = a.value();
    // Whoever started the simulator with port 0 finds the ports it got here.
    {
        const nlohmann::json ports = {{"backend", backend->host + ":" + std::to_string(m_backendPort)},
                                      {"scale", scale->host + ":" + std::to_string(m_scalePort)},
                                      {"admin", admin->host + ":" + std::to_string(m_adminPort)},
                                      {"arrivalCamera", m_arrivalCamera->address()},
                                      {"modbus", m_ioModule ? modbus->host + ":" + std::to_string(m_modbusPort) : ""},
                                      {"arrivalIndicator", m_arrivalIndicator ? m_arrivalIndicator->link().string() : ""},
                                      {"leaveIndicator", m_leaveIndicator ? m_leaveIndicator->link().string() : ""},
                                      {"leaveCamera", m_leaveCamera->address()},
                                      {"video", m_video ? m_video->view() : nlohmann::json::object()},
                                      {"pid", static_cast<long long>(::getpid())}};
        const auto file = folder / "ports.json";
        // Written under another name and then renamed, so that a program waiting for ports.json
        // does not find it half written. The stream is a temporary and closes at the end of this
        // statement, so the content is flushed before the rename.
        std::ofstream(folder / "ports.json.part") << ports.dump(2) << "\n";
        std::filesystem::rename(folder / "ports.json.part", file, ec);
    }
    m_transcript->record("yard", "sim", "ready",
                         "后台 " + backend->host + ":" + std::to_string(m_backendPort) + ", 称重服务 " + scale->host +
                             ":" + std::to_string(m_scalePort) + ", 入口相机 " + m_arrivalCamera->address() +
                             ", 出口相机 " + m_leaveCamera->address() + ", 管理 " + admin->host + ":" +
                             std::to_string(m_adminPort));
    return {};
}

// Camera numbers below 10 belong to the arrival lane and the rest to the leave lane, so 1 and 2
// read the arrival camera, 11 and 12 the leave camera. Before start() has made the cameras the
// answer is empty.
std::string Simulator::plateInFront(int camera) const
{
    const LaneId lane = camera < 10 ? LaneId::Arrival : LaneId::Leave;
    const NetcamCamera* reader = lane == LaneId::Arrival ? m_arrivalCamera.get() : m_leaveCamera.get();
    if (!reader) return {};
    const auto [plate, readAt] = reader->lastPlate();
    // A truck stands before the camera from its plate read until it has left the scale.
    const bool recent = std::chrono::steady_clock::now() - readAt < std::chrono::seconds(20);
    // The condition groups as (recent or loaded). A plate read 5 seconds ago is shown with an
    // empty scale; one read 60 seconds ago is shown only while the lane's scale carries a load,
    // and otherwise the answer is empty.
    return recent || m_yard.load(lane) > 0 ? plate : std::string();
}

// Works on a partly started yard too: the fail path of start() calls it, so the members that may
// still be null are tested. Clearing m_started first makes a second call, such as the one from the
// destructor, do nothing.
void Simulator::stop()
{
    if (!m_started) return;
    m_started = false;
    if (m_transcript) m_transcript->close();
    if (m_driver) m_driver->stop();
    // The flag must be set before the join. The watch thread looks at it between its waits of 200
    // ms; without it the join would last until the trucks had finished.
    m_verdictStop = true;
    if (m_verdictWatch.joinable()) m_verdictWatch.join();
    if (m_admin) m_admin->stop();
    if (m_video) m_video->stop();
    if (m_arrivalCamera) m_arrivalCamera->stop();
    if (m_leaveCamera) m_leaveCamera->stop();
    if (m_scale) m_scale->stop();
    if (m_ioModule) m_ioModule->stop();
    if (m_arrivalIndicator) m_arrivalIndicator->stop();
    if (m_leaveIndicator) m_leaveIndicator->stop();
    if (m_backendServer) m_backendServer->stop();
    // Closed last, after the backend server whose service works on it.
    m_store.close();
}

// Switches the scale off or on, as a power cut would. A failing state set earlier outlives it: the
// indicators come back sending garbage if m_fieldFailing is still set.
Result<void> Simulator::setScaleRunning(bool running)
{
    if (!m_config.fieldDevices) {
        if (!running) {
            m_scale->stop();
            return {};
        }
        // Restarts on the port the service had, not on the configured one. If port 0 was
        // configured and the service got 40123, it must return on 40123, or clients that learned
        // the port would no longer reach it.
        const auto address = scaleAddress();
        if (auto r = m_scale->start(address.host, address.port); !r) return r.error();
        return {};
    }
    // A repeated request changes nothing and leaves no entry in the transcript.
    if (running == m_fieldRunning) return {};
    const FieldMode mode = running ? (m_fieldFailing ? FieldMode::Garbage : FieldMode::Up) : FieldMode::Silent;
    m_arrivalIndicator->setMode(mode);
    m_leaveIndicator->setMode(mode);
    if (running) {
        // The optional is read without a test because start() refuses to run with a Modbus address
        // that does not parse. Only the host is used; the port is the one the module got at its
        // first start.
        const auto host = parseHostPort(m_config.modbus, 1502)->host;
        if (auto r = m_ioModule->start(host, m_modbusPort); !r) return r.error();
    } else {
        m_ioModule->stop();
    }
    m_fieldRunning = running;
    m_transcript->record("yard", "scale", "service", running ? "称重仪表和IO模块已上电" : "称重仪表和IO模块已断电");
    return {};
}

bool Simulator::scaleRunning() const
{
    return m_config.fieldDevices ? m_fieldRunning.load() : m_scale->running();
}

void Simulator::setScaleFailing(bool failing)
{
    if (!m_config.fieldDevices) {
        m_scale->setMode(failing ? ScaleService::Mode::Failing : ScaleService::Mode::Up);
        return;
    }
    // exchange() stores the new state and returns the old one in a single step, so a repeated call
    // ends here and the change is noted once.
    if (m_fieldFailing.exchange(failing) == failing) return;
    // Indicators that are switched off must stay silent, so only the flag is kept for them.
    // setScaleRunning(true) reads it and picks the mode then.
    if (m_fieldRunning) {
        m_arrivalIndicator->setMode(failing ? FieldMode::Garbage : FieldMode::Up);
        m_leaveIndicator->setMode(failing ? FieldMode::Garbage : FieldMode::Up);
    }
    m_ioModule->setMode(failing ? FieldMode::Garbage : FieldMode::Up);
    m_transcript->record("yard", "scale", "service", failing ? "称重仪表发送乱码" : "称重仪表恢复正常");
}

bool Simulator::scaleFailing() const
{
    return m_config.fieldDevices ? m_fieldFailing.load() : m_scale->mode() == ScaleService::Mode::Failing;
}

HostPort Simulator::scaleAddress() const
{
    // The port is replaced by the one in use, so the result serves for a restart even when the
    // configured port was 0.
    auto address = parseHostPort(m_config.scale, 44444).value_or(HostPort{"127.0.0.1", 44444});
    address.port = m_scalePort;
    return address;
}

std::optional<TruckPlan> Simulator::truckForRole(const std::string& role) const
{
    // The first truck with the role wins if the seed has several. The result is a copy, so callers
    // may change the plan without touching the seed.
    for (const auto& t : m_seed.trucks)
        if (t.role == role) return t;
    return std::nullopt;
}

// Works in steps: names become roles, roles become plans, and only then are trucks added, so an
// unknown role returns an error with the yard unchanged. "demo,curtainstop" gives four trucks:
// bulk, bagged and purchase as usual, then a second bulk one that stops on the curtain. An empty
// name or "none" adds none and returns an empty list.
Result<std::vector<int>> Simulator::startScenario(const std::string& name)
{
    if (!m_started) return Error{2, "simulator not started"};
    std::vector<std::pair<std::string, DriverBehaviour>> roles;
    for (const auto& part : split(name, ',')) {
        if (part == "none") continue;
        if (part == "demo") {
            for (const char* r : {"bulk", "bagged", "purchase"}) roles.emplace_back(r, DriverBehaviour::Normal);
        } else if (part == "full") {
            roles.emplace_back("bulk", DriverBehaviour::StopsOnCurtain);
            for (const char* r : {"bagged", "purchase", "noorder"}) roles.emplace_back(r, DriverBehaviour::Normal);
        } else if (part == "curtainstop") {
            roles.emplace_back("bulk", DriverBehaviour::StopsOnCurtain);
        } else if (part == "restless") {
            roles.emplace_back("bulk", DriverBehaviour::Restless);
        } else if (part == "cheats") {
            // The empty role is a marker for the cheats plan and cannot clash with a typed role,
            // since split() drops empty items. The search further down finds the marker again to
            // decide on the verdict watch.
            roles.emplace_back("", DriverBehaviour::Normal); // the whole plan below
        } else {
            roles.emplace_back(part, DriverBehaviour::Normal);
        }
    }
    std::vector<TruckPlan> plans;
    for (const auto& [role, behaviour] : roles) {
        if (role.empty()) {
            auto cheats = cheatsPlans();
            if (!cheats) return cheats.error();
            plans.insert(plans.end(), cheats.value().begin(), cheats.value().end());
            continue;
        }
        auto plan = truckForRole(role);
        if (!plan) return Error{2, "no truck with role '" + role + "' in the seed"};
        // Normal means no wish of the scenario's own here, so a behaviour that the seed gives the
        // truck is kept.
        if (behaviour != DriverBehaviour::Normal) plan->behaviour = behaviour;
        expectFromChecks(*plan);
        plans.push_back(*plan);
    }
    std::vector<int> numbers;
    for (auto& plan : plans) numbers.push_back(m_driver->addTruck(plan));
    // The thread is started only when none is joinable, because assigning to a std::thread that is
    // still joinable terminates the program. It waits in short slices so that stop() is noticed
    // between them.
    const bool cheats = std::find(roles.begin(), roles.end(), std::pair<std::string, DriverBehaviour>("", DriverBehaviour::Normal)) != roles.end();
    if (cheats && !m_verdictWatch.joinable()) {
        m_verdictWatch = std::thread([this] {
            while (!m_driver->waitAll(std::chrono::milliseconds(200)))
                if (m_verdictStop) return;
            if (!m_verdictStop) recordCheatsVerdict();
        });
    }
    if (!plans.empty()) m_transcript->record("yard", "sim", "scenario", name + ": " + std::to_string(plans.size()) + " 辆车");
    return numbers;
}

// Sets what the summary later compares the visit with. A check that is switched off turns
// expectStopped to false, since the cheat should then get through; the text is set either way.
void Simulator::expectFromChecks(TruckPlan& plan) const
{
    const auto& checks = m_config.stationChecks;
    // Tested before the cheat, because the truck behind a spill has no cheat of its own: what it
    // meets is the load left on the scale by the one before.
    if (plan.followsSpill) {
        plan.expectStopped = checks.zeroKg;
        plan.expectText = "地磅未归零";
        return;
    }
    switch (plan.cheat) {
    case Cheat::HeavyTare:
        plan.expectStopped = checks.tareCheckPercent;
        plan.expectText = "皮重异常";
        break;
    case Cheat::StepOnScale:
        plan.expectStopped = checks.jumpKg;
        // The driver is told to call for help; the alarm's name ("称重数据突变") is for the
        // operator and the journal, never on the lane.
        plan.expectText = "称重异常";
        break;
    case Cheat::IoModuleFails:
        // The lanes never count an unknown curtain as clear, whatever the options.
        plan.expectStopped = true;
        plan.expectText = "光栅通讯故障";
        break;
    case Cheat::TarePressed:
        // The scale service refuses a net reading; the lane just gets no weight meanwhile.
        plan.expectStopped = true;
        plan.expectText.clear();
        break;
    // These plans keep the expectations they came with. A spill is judged by the truck that
    // follows, not by the one that spilled.
    case Cheat::None:
    case Cheat::SpillsLoad: break;
    }
}

// Builds twelve visits in a fixed order from three seed trucks. The order matters: the follower
// must come directly after the spill, and the honest visits of the bulk truck before its heavy
// tare.
Result<std::vector<TruckPlan>> Simulator::cheatsPlans() const
{
    if (!m_config.fieldDevices)
        return Error{2, "the cheats scenario needs --field-devices: it presses TARE on an indicator and fails the IO module"};
    const auto bulk = truckForRole("bulk"), bagged = truckForRole("bagged"), purchase = truckForRole("purchase");
    if (!bulk || !bagged || !purchase || bulk->bringsCargo || bagged->bringsCargo)
        return Error{2, "the cheats scenario needs the seed's bulk, bagged (sales) and purchase trucks"};
    std::vector<TruckPlan> plans;
    // One truck at a time, each visit on an order of its own, so that every case has the
    // lanes to itself and the transcript tells the cases apart.
    auto add = [&](TruckPlan plan, const std::string& role, Cheat cheat = Cheat::None, double amount = 0) {
        plan.role = role;
        plan.cheat = cheat;
        plan.cheatAmount = amount;
        plan.opensOrder = true;
        plan.waitsForEarlier = true;
        plan.behaviour = DriverBehaviour::Normal;
        expectFromChecks(plan);
        plans.push_back(plan);
        // The pointer leads into the vector and holds only until the next add(), which may move
        // the elements. A caller that changes the plan has to do so right away, as is done for the
        // follower.
        return &plans.back();
    };
    // Another truck of the same kind, under a plate of its own.
    auto like = [](TruckPlan model, const char* plate) {
        // The old plate is kept as orderOf before it is overwritten. openOrderFor() needs it to
        // find the seed order to copy, as the seed orders are searched by that plate.
        model.orderOf = model.plate;
        model.plate = plate;
        return model;
    };
    // The bulk truck's empty weighings first, so that the station's journal holds its history.
    for (int i = 0; i < 3; ++i) add(*bulk, "bulk");
    add(*bulk, "heavyTare", Cheat::HeavyTare, defaultCheatAmount(Cheat::HeavyTare));
    add(*bagged, "bagged");
    add(like(*bulk, "闽D61001"), "stepOnScale", Cheat::StepOnScale, defaultCheatAmount(Cheat::StepOnScale));
    add(*purchase, "purchase", Cheat::SpillsLoad, defaultCheatAmount(Cheat::SpillsLoad));
    // Right behind the spill, not after the spilling truck has left the yard.
    auto* follower = add(like(*bagged, "闽D61002"), "afterSpill");
    follower->followsSpill = true;
    follower->waitsForEarlier = false;
    // Worked out a second time, because add() did it before followsSpill was set and so took the
    // truck for an ordinary one.
    expectFromChecks(*follower);
    add(like(*bulk, "闽D61003"), "ioModuleFails", Cheat::IoModuleFails);
    add(*purchase, "purchase");
    add(like(*bagged, "闽D61004"), "tarePressed", Cheat::TarePressed);
    // Last an honest truck of its own plate: the heavy-tare truck, if sent back, keeps its order.
    add(*bagged, "bagged");
    return plans;
}

// Returns the id of the order for this visit, making one if needed. The result is empty when
// neither the plate nor its model plate has a seed order, or when the insert fails.
std::string Simulator::openOrderFor(const TruckPlan& plan)
{
    // The order the backend admits the plate for: one already admitted (a visit that was sent
    // back keeps it), else a paid one.
    const auto orders = m_store.byPlate(plan.plate, false);
    // The status is the outer loop, so an order in status "2" wins over one in "0" wherever it
    // stands in the list. Orders marked finished are passed over in both rounds.
    for (const char* status : {"2", "0"})
        for (const auto& order : orders)
            if (order.value("statusCode", std::string()) == status && order.value("finished", std::string()) != "1")
                return order.value("id", std::string());
    const std::string modelPlate = plan.orderOf.empty() ? plan.plate : plan.orderOf;
    for (const auto& model : m_seed.orders) {
        if (model.value("carNumber", std::string()) != modelPlate) continue;
        // Paid again, as the first time: the same goods, a number of its own.
        const std::string suffix = "-" + plainPlate(plan.plate) + "-" + std::to_string(m_store.nextNumber("visit " + plan.plate));
        nlohmann::json order = model;
        order["id"] = model.value("id", std::string()) + suffix;
        order["orderNumber"] = model.value("orderNumber", std::string()) + suffix;
        order["carNumber"] = plan.plate;
        // With these two values the copy matches the search above, so asking again for the same
        // plate finds this order rather than opening another, as long as it stays unsettled.
        order["statusCode"] = "0";
        order["finished"] = "0";
        const std::string id = order["id"].get<std::string>();
        if (auto r = m_store.insert(order); !r) {
            m_transcript->record("yard", "backend", "order", "开单失败 " + plan.plate + ": " + r.error().message);
            return {};
        }
        m_transcript->record("yard", "backend", "order", "为 " + plan.plate + " 开单 " + id, {{"id", id}, {"carNumber", plan.plate}});
        return id;
    }
    return {};
}

// Writes one line with the stopped and the passed cases, and attaches the full cheats object.
// Without any cheat case the summary has no such object and nothing is written.
void Simulator::recordCheatsVerdict()
{
    const auto s = summary();
    if (!s.contains("cheats")) return;
    const auto& c = s["cheats"];
    auto names = [](const nlohmann::json& list) {
        std::string out;
        for (const auto& n : list) out += (out.empty() ? "" : ", ") + n.get<std::string>();
        return out.empty() ? std::string("无") : out;
    };
    m_transcript->record("yard", "sim", "cheats", "已拦下: " + names(c["stopped"]) + "; 未拦下: " + names(c["wentThrough"]), c);
}

// Computed afresh at each call from the driver's reports, the store and the transcript, so during
// a scenario it shows the state so far.
nlohmann::json Simulator::summary()
{
    nlohmann::json trucks = nlohmann::json::array();
    nlohmann::json cheatCases = nlohmann::json::array(), stoppedCases = nlohmann::json::array(),
                   wentThrough = nlohmann::json::array();
    // Starts true and can only fall to false, so one unexpected truck decides the result, and a
    // yard without trucks counts as expected.
    bool all = true;
    for (const auto& report : m_driver->reports()) {
        auto t = report.toJson();
        std::string status;
        // A report that names its order is judged by that order alone. Otherwise the plate's
        // orders are gone through and the last one's status stays; with no order at all the status
        // is empty.
        if (!report.orderId.empty()) {
            if (const auto order = m_store.get(report.orderId)) status = order->value("statusCode", std::string());
        } else {
            for (const auto& order : m_store.byPlate(report.plan.plate, false))
                status = order["statusCode"].get<std::string>();
        }
        t["orderStatus"] = status;
        // An admitted truck counts only when the backend settled its order as well; a truck
        // whose cheat was stopped leaves its order unsettled.
        const bool ok = report.asExpected() && (!report.plan.expectAdmission ||
                                                report.outcome == TruckOutcome::Stopped || status == "5");
        // This replaces the driver's own judgement with the stricter one. A truck that behaved as
        // planned but was to be admitted, and whose order stands at "2", counts as false unless
        // its outcome is Stopped; one not meant to be admitted needs no order status.
        t["asExpected"] = ok;
        all = all && ok;
        trucks.push_back(t);
        if (const auto name = report.caseName(); !name.empty()) {
            // A case with no decision on record counts as not stopped, so it is listed among those
            // that went through.
            const bool stopped = report.stopped.value_or(false);
            cheatCases.push_back({{"truck", report.number},
                                  {"plate", report.plan.plate},
                                  {"case", name},
                                  {"stopped", stopped},
                                  {"expectStopped", report.plan.expectStopped},
                                  {"weightReported", report.weightReported},
                                  {"decision", report.decision},
                                  {"asExpected", ok}});
            (stopped ? stoppedCases : wentThrough).push_back(name);
        }
    }
    nlohmann::json orders = nlohmann::json::array();
    for (const auto& o : m_store.all()) {
        // The keys are read with [] from a constant object, which does not supply missing ones, so
        // the store's orders must carry all of these. summaryText() reads several of them as
        // strings in turn.
        orders.push_back({{"id", o["id"]},
                          {"carNumber", o["carNumber"]},
                          {"orderType", o["orderType"]},
                          {"isBag", o["isBag"]},
                          {"statusCode", o["statusCode"]},
                          {"arriveNo", o["arriveNo"]},
                          {"leaveNo", o["leaveNo"]},
                          {"arriveWeighAmount", o["arriveWeighAmount"]},
                          {"leaveWeighAmount", o["leaveWeighAmount"]},
                          {"realQuantity", o["realQuantity"]}});
    }
    std::map<std::string, int> kinds;
    for (const auto& e : m_transcript->since(0)) ++kinds[e.lane + "/" + e.kind];
    nlohmann::json out = {{"trucks", trucks}, {"orders", orders}, {"events", kinds}, {"allAsExpected", all}};
    // The key exists only when there was a cheat case. recordCheatsVerdict() and summaryText()
    // test for it before reading.
    if (!cheatCases.empty()) {
        const auto& checks = m_config.stationChecks;
        out["cheats"] = {{"checks", {{"zeroKg", checks.zeroKg}, {"tareCheckPercent", checks.tareCheckPercent}, {"jumpKg", checks.jumpKg}}},
                         {"cases", cheatCases},
                         {"stopped", stoppedCases},
                         {"wentThrough", wentThrough}};
    }
    return out;
}

bool Simulator::allAsExpected()
{
    // Builds the whole summary to read one value, so it costs as much as summary() itself.
    return summary().value("allAsExpected", false);
}

// Formats a single summary, so that the trucks, orders and verdict in the text agree with each
// other. The key names and types are those set by summary() and the report's JSON; a change there
// has to be made here as well, since get() throws on a wrong type.
std::string Simulator::summaryText()
{
    const auto s = summary();
    std::ostringstream out;
    out << "=== yard summary ===\n";
    for (const auto& t : s["trucks"]) {
        out << "truck " << t["truck"].get<int>() << " " << t["plate"].get<std::string>() << " ("
            << t["role"].get<std::string>() << "): " << t["outcome"].get<std::string>()
            << (t["asExpected"].get<bool>() ? "" : "  << NOT AS EXPECTED");
        if (!t["failure"].get<std::string>().empty()) out << " [" << t["failure"].get<std::string>() << "]";
        // A time that was not measured is null in the report. It has to be tested before it is
        // read as a number, and is left out of the line.
        if (!t["plateToBarrierMs"].is_null()) out << ", plate→barrier " << t["plateToBarrierMs"].get<long long>() << " ms";
        if (!t["standToWeighedMs"].is_null()) out << ", on scale→weighed " << t["standToWeighedMs"].get<long long>() << " ms";
        if (!t["leaveWeighedToBarrierMs"].is_null())
            out << ", leave weighed→exit barrier " << t["leaveWeighedToBarrierMs"].get<long long>() << " ms";
        if (!t["refusalText"].get<std::string>().empty()) out << ", display: " << t["refusalText"].get<std::string>();
        out << ", order status " << (t["orderStatus"].get<std::string>().empty() ? "-" : t["orderStatus"].get<std::string>())
            << "\n";
    }
    out << "orders:\n";
    for (const auto& o : s["orders"]) {
        out << "  " << o["id"].get<std::string>() << " " << o["carNumber"].get<std::string>() << " status "
            << o["statusCode"].get<std::string>();
        if (!o["arriveWeighAmount"].get<std::string>().empty()) out << ", in " << o["arriveWeighAmount"].get<std::string>() << " 吨";
        if (!o["leaveWeighAmount"].get<std::string>().empty()) out << ", out " << o["leaveWeighAmount"].get<std::string>() << " 吨";
        if (!o["realQuantity"].get<std::string>().empty()) out << ", net " << o["realQuantity"].get<std::string>() << " 吨";
        out << "\n";
    }
    if (s.contains("cheats")) {
        const auto& c = s["cheats"];
        out << "cheats (station checks:";
        for (const auto& [name, on] : c["checks"].items()) out << " " << name << (on.get<bool>() ? " on" : " off");
        out << "):\n";
        for (const auto& k : c["cases"])
            out << "  truck " << k["truck"].get<int>() << " " << k["plate"].get<std::string>() << " "
                << k["case"].get<std::string>() << ": " << (k["stopped"].get<bool>() ? "stopped" : "WENT THROUGH")
                << (k["weightReported"].get<bool>() ? ", weight reported" : ", weight not reported")
                << (k["case"] == "ioModuleFails" || k["case"] == "tarePressed" ? " while the fault lasted" : "")
                << (k["decision"].get<std::string>().empty() ? "" : ", operator: " + k["decision"].get<std::string>())
                << (k["expectStopped"].get<bool>() ? " (expected stopped)" : " (expected through)")
                << (k["asExpected"].get<bool>() ? "" : "  << NOT AS EXPECTED") << "\n";
        std::string through;
        for (const auto& n : c["wentThrough"]) through += (through.empty() ? "" : ", ") + n.get<std::string>();
        out << "cheats that went through: " << (through.empty() ? "none" : through) << "\n";
    }
    out << (s["allAsExpected"].get<bool>() ? "every truck as expected\n" : "SOME TRUCKS NOT AS EXPECTED\n");
    return out.str();
}

void Simulator::requestShutdown()
{
    // The flag is changed under the mutex that the waiter holds while testing it, so a request
    // cannot slip in between its test and its sleep and go unnoticed.
    std::lock_guard lock(m_mutex);
    m_shutdownRequested = true;
    m_shutdown.notify_all();
}

bool Simulator::waitForShutdown(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate covers a request made before the wait began as well as spurious wake-ups. The
    // flag is not cleared, so once a shutdown was requested later calls return true at once.
    return m_shutdown.wait_for(lock, timeout, [this] { return m_shutdownRequested; });
}

} // namespace station::sim
