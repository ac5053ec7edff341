/*
 * Connects this process to a running office over a local pipe and has it load, store and close
 * workbooks there. A connection is built in a Remote that stays pending until the office has
 * handed over its desktop; then it becomes the current one. Conversions take their own reference
 * to the current Remote and work without the mutex, so another thread can dispose the bridge under
 * them, which ends the blocked call with an exception. UNO exceptions from connecting, loading and
 * storing are turned into an Answer before they reach the caller.
 */
#include "printing/UnoOfficeClient.h"

#include "printing/OfficeProgram.h"

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/bridge/BridgeFactory.hpp>
#include <com/sun/star/bridge/XBridge.hpp>
#include <com/sun/star/connection/Connector.hpp>
#include <com/sun/star/connection/NoConnectException.hpp>
#include <com/sun/star/frame/Desktop.hpp>
#include <com/sun/star/frame/XComponentLoader.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/lang/DisposedException.hpp>
#include <com/sun/star/lang/XComponent.hpp>
#include <com/sun/star/uno/XComponentContext.hpp>
#include <com/sun/star/util/XCloseable.hpp>
#include <cppuhelper/bootstrap.hxx>
#include <rtl/bootstrap.hxx>

#include <csignal>
#include <vector>

namespace station {

namespace uno = com::sun::star::uno;
namespace beans = com::sun::star::beans;
namespace bridge = com::sun::star::bridge;
namespace connection = com::sun::star::connection;
namespace frame = com::sun::star::frame;
namespace lang = com::sun::star::lang;
namespace util = com::sun::star::util;
using rtl::OUString;

namespace {

// The length is counted in bytes, not characters: "装货单" goes in as 9 UTF-8 bytes and comes out as
// 3 UTF-16 units.
OUString toOUString(const std::string& utf8)
{
    return OUString(utf8.data(), static_cast<sal_Int32>(utf8.size()), RTL_TEXTENCODING_UTF8);
}

std::string toUtf8(const OUString& text) { return rtl::OUStringToOString(text, RTL_TEXTENCODING_UTF8).getStr(); }

// The UNO runtime of this process, made once and kept to the end: taking it down while
// the process exits would race with the bridges' own threads.
uno::Reference<uno::XComponentContext> localContext(std::string& failure)
{
    static std::once_flag once;
    // A plain pointer, so no static destructor releases the context at exit.
    static uno::Reference<uno::XComponentContext>* context = nullptr;
    static std::string bootFailure;
    // Runs for the first caller while others wait. A UNO failure is kept in bootFailure, and later
    // calls get the same text and an empty reference instead of a second try.
    std::call_once(once, [] {
        // A write to an office that has just died must fail as a write, not end the station.
        struct sigaction old = {};
        // Only the default action is replaced; a handler the process has already installed stays.
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
        try {
            // The office's own type library: without its types the remote calls on the
            // office's interfaces cannot be made at all.
            rtl::Bootstrap::set(OUString("URE_BOOTSTRAP"),
                                toOUString("vnd.sun.star.pathname:" STATION_OFFICE_PROGRAM_DIR "/fundamentalrc"));
            // Must come after URE_BOOTSTRAP is set, because the bootstrap reads that variable to
            // find the types.
            context = new uno::Reference<uno::XComponentContext>(cppu::defaultBootstrap_InitialComponentContext());
        } catch (const uno::Exception& e) {
            bootFailure = "UNO runtime: " + toUtf8(e.Message);
        }
    });
    failure = bootFailure;
    return context ? *context : uno::Reference<uno::XComponentContext>();
}

// The name must be plain ASCII. The office finds the property by it, so the handle stays 0.
beans::PropertyValue property(const char* name, const uno::Any& value)
{
    return beans::PropertyValue(OUString::createFromAscii(name), 0, value, beans::PropertyState_DIRECT_VALUE);
}

uno::Sequence<beans::PropertyValue> properties(const std::vector<beans::PropertyValue>& values)
{
    return uno::Sequence<beans::PropertyValue>(values.data(), static_cast<sal_Int32>(values.size()));
}

// Closes a loaded document whatever happened to it; an office that is gone cannot close it
// and does not need to.
struct DocumentCloser {
    uno::Reference<lang::XComponent> document;
    ~DocumentCloser()
    {
        try {
            // A reference to nothing queries to nothing, so a failed load passes through here
            // without a call.
            uno::Reference<util::XCloseable> closeable(document, uno::UNO_QUERY);
            // True hands ownership to whoever vetoes the close, who must then close the document
            // later. Exceptions stop here because one leaving a destructor would end the process.
            if (closeable.is()) closeable->close(true);
            else if (document.is())
                document->dispose();
        } catch (const uno::Exception&) {
        }
    }
};

} // namespace

// The bridge and the dropped flag are shared between threads under the client's mutex while the
// connection is pending. The loader is filled in before the Remote becomes current and is not
// changed after that.
struct UnoOfficeClient::Remote {
    uno::Reference<bridge::XBridge> bridge;
    uno::Reference<frame::XComponentLoader> loader;
    bool dropped = false; // disconnect() came while the connection was being made
};

namespace {
void disposeBridge(const uno::Reference<bridge::XBridge>& bridge)
{
    try {
        uno::Reference<lang::XComponent> component(bridge, uno::UNO_QUERY);
        if (component.is()) component->dispose();
    } catch (const uno::Exception&) {
    }
}
} // namespace

UnoOfficeClient::UnoOfficeClient() = default;

UnoOfficeClient::~UnoOfficeClient() { disconnect(); }

// The returned copy keeps the Remote alive for a call in progress even after disconnect() has
// cleared the member.
std::shared_ptr<UnoOfficeClient::Remote> UnoOfficeClient::remote() const
{
    std::lock_guard lock(m_mutex);
    return m_remote;
}

// Tells whether a connection is held, without asking the office: one that has died still counts
// until disconnect() or connect() replaces it.
bool UnoOfficeClient::connected() const { return remote() != nullptr; }

void UnoOfficeClient::disconnect()
{
    // Collected under the lock and disposed after it, so that tearing down a bridge does not hold
    // up threads that need the mutex.
    std::vector<uno::Reference<bridge::XBridge>> bridges;
    {
        std::lock_guard lock(m_mutex);
        if (m_remote) bridges.push_back(m_remote->bridge);
        m_remote.reset();
        // A handshake with an office that does not answer would wait for ever.
        if (m_pending) {
            // The flag covers the time before the pending bridge exists: the entry pushed below is
            // then empty, and connect() finds the flag once it has made the bridge.
            m_pending->dropped = true;
            bridges.push_back(m_pending->bridge);
        }
    }
    for (const auto& bridge : bridges) disposeBridge(bridge);
}

void UnoOfficeClient::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        // Set before disconnect(): a connect() running alongside either sees the flag or has
        // already registered as pending and is dropped.
        m_shutDown = true;
    }
    disconnect();
}

UnoOfficeClient::Answer UnoOfficeClient::connect(const std::string& pipeName)
{
    disconnect();
    std::string failure;
    const auto context = localContext(failure);
    if (!context.is()) return {Outcome::Refused, failure};
    auto fresh = std::make_shared<Remote>();
    {
        std::lock_guard lock(m_mutex);
        // Checked under the same lock that registers the pending connection, so shutdown() cannot
        // slip in between.
        if (m_shutDown) return {Outcome::Lost, "shut down"};
        m_pending = fresh;
    }
    // Ends the attempt on each path after registration. It takes the mutex itself, so callers must
    // not hold it.
    auto finish = [&](Answer answer) {
        std::unique_lock lock(m_mutex);
        m_pending.reset();
        // A disconnect() that came after the office's last reply, but before this lock, still
        // wins.
        if (answer.ok() && fresh->dropped) answer = {Outcome::Lost, "connection dropped"};
        if (answer.ok()) {
            m_remote = fresh;
            return answer;
        }
        const auto bridge = fresh->bridge;
        lock.unlock();
        disposeBridge(bridge);
        return answer;
    };
    try {
        const auto link = connection::Connector::create(context)->connect(toOUString("pipe,name=" + pipeName));
        // No instance provider is passed: this side offers the office no objects.
        const auto bridge = bridge::BridgeFactory::create(context)->createBridge(OUString(), OUString("urp"), link, nullptr);
        {
            std::unique_lock lock(m_mutex);
            // Published before the first request to the office, so that disconnect() can dispose
            // the bridge while getInstance() below is waiting.
            fresh->bridge = bridge;
            if (fresh->dropped) {
                lock.unlock();
                return finish({Outcome::Lost, "connection dropped"});
            }
        }
        // The throwing query turns a missing context into an exception, which ends as NotListening
        // like other handshake failures.
        uno::Reference<uno::XComponentContext> office(bridge->getInstance(OUString("StarOffice.ComponentContext")),
                                                      uno::UNO_QUERY_THROW);
        fresh->loader.set(frame::Desktop::create(office), uno::UNO_QUERY_THROW);
    } catch (const connection::NoConnectException& e) {
        return finish({Outcome::NotListening, toUtf8(e.Message)});
    } catch (const uno::Exception& e) {
        // An office that is still starting may accept before it can serve.
        return finish({Outcome::NotListening, toUtf8(e.Message)});
    }
    return finish({});
}

UnoOfficeClient::Answer UnoOfficeClient::convertToPdf(const std::filesystem::path& workbook,
                                                      const std::filesystem::path& pdf)
{
    const auto connection = remote();
    if (!connection) return {Outcome::Lost, "not connected"};
    try {
        // Read-only: no lock file beside the workbook. Macros never run and links are never
        // followed: a template is a file anybody with access to the folder can change.
        const auto loadArgs = properties({property("Hidden", uno::Any(true)), property("ReadOnly", uno::Any(true)),
                                          property("MacroExecutionMode", uno::Any(sal_Int16(0))),   // NEVER_EXECUTE
                                          property("UpdateDocMode", uno::Any(sal_Int16(0)))});      // NO_UPDATE
        // Closed on leaving the try block, also when storing throws, so the document is gone
        // before the PDF is checked.
        DocumentCloser document{connection->loader->loadComponentFromURL(toOUString(officeFileUrl(workbook)),
                                                                         OUString("_blank"), 0, loadArgs)};
        uno::Reference<frame::XStorable> storable(document.document, uno::UNO_QUERY);
        if (!storable.is()) return {Outcome::Refused, "the office did not load " + workbook.filename().string()};
        storable->storeToURL(toOUString(officeFileUrl(pdf)),
                             properties({property("FilterName", uno::Any(OUString("calc_pdf_Export"))),
                                         property("Overwrite", uno::Any(true))}));
    } catch (const lang::DisposedException& e) {
        return {Outcome::Lost, toUtf8(e.Message)};
    } catch (const uno::RuntimeException& e) {
        return {Outcome::Lost, toUtf8(e.Message)};
    } catch (const uno::Exception& e) {
        return {Outcome::Refused, toUtf8(e.Message)};
    }
    std::error_code ec;
    // A store that returned without an exception is not enough: a missing or zero-length file
    // counts as refused.
    if (!std::filesystem::exists(pdf, ec) || std::filesystem::file_size(pdf, ec) == 0)
        return {Outcome::Refused, "the office wrote no PDF"};
    return {};
}

UnoOfficeClient::Answer UnoOfficeClient::warmUp(const std::filesystem::path& folder)
{
    const auto connection = remote();
    if (!connection) return {Outcome::Lost, "not connected"};
    // Saved as a real xlsx and read back by convertToPdf(), so that the import is exercised as
    // well as the PDF export, as with a ticket.
    const auto workbook = folder / "warm-up.xlsx";
    try {
        DocumentCloser document{connection->loader->loadComponentFromURL(
            OUString("private:factory/scalc"), OUString("_blank"), 0, properties({property("Hidden", uno::Any(true))}))};
        uno::Reference<frame::XStorable> storable(document.document, uno::UNO_QUERY);
        if (!storable.is()) return {Outcome::Refused, "the office made no workbook"};
        storable->storeToURL(toOUString(officeFileUrl(workbook)),
                             properties({property("FilterName", uno::Any(OUString("Calc MS Excel 2007 XML"))),
                                         property("Overwrite", uno::Any(true))}));
    } catch (const uno::RuntimeException& e) {
        return {Outcome::Lost, toUtf8(e.Message)};
    } catch (const uno::Exception& e) {
        return {Outcome::Refused, toUtf8(e.Message)};
    }
    return convertToPdf(workbook, folder / "warm-up.pdf");
}

} // namespace station
