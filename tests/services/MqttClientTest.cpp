/*
 * Runs the MQTT client against mosquitto brokers and closed ports to pin down address parsing,
 * delivery, refusals, reconnecting, the size limit, login, TLS and the last will. Typically a test
 * starts a broker, builds a setup from its address, starts clients whose callbacks fill an inbox,
 * and waits on that inbox for the effect. A started client is not yet a connected one, so tests
 * wait for the connection before a publish that has to succeed. Inboxes are declared before the
 * clients that report to them: leaving a scope destroys the client first, while its inbox still
 * exists.
 */
#include "services/MqttClient.h"

#include "support/LoopbackPort.h"
#include "support/MosquittoBroker.h"
#include "support/MqttInbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared at global scope because inside namespace station the same line would name a different
// variable. posix_spawn needs it to hand the probe this process's environment.
extern char** environ;

namespace station {
namespace {

using namespace std::chrono_literals;
using test::MosquittoBroker;
using test::MqttInbox;

TEST(ParseMqttAddress, Cases)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"broker", true, "broker", 1883, false},
        {"  broker.plant:1884 ", true, "broker.plant", 1884, false},
        {"mqtt://10.0.0.5", true, "10.0.0.5", 1883, false},
        {"mqtts://broker", true, "broker", 8883, true},
        {"mqtts://broker:9999/", true, "broker", 9999, true},
        {"[::1]:1885", true, "::1", 1885, false},
        {"", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"broker:", false, "", 0, false},
        {"broker:0", false, "", 0, false},
        {"broker:65536", false, "", 0, false},
        {"broker:12ab", false, "", 0, false},
        {"http://broker", false, "", 0, false},
        {"::1", false, "", 0, false},
        {"user@broker", false, "", 0, false},
        {"bro ker", false, "", 0, false},
        {"[::1", false, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseMqttAddress(c.text);
        // An ASSERT, since the lines below read either error() or value(), and each fits only one
        // of the two outcomes.
        ASSERT_EQ(parsed.ok(), c.ok);
        if (!c.ok) {
            EXPECT_FALSE(parsed.error().message.empty());
            continue;
        }
        EXPECT_EQ(parsed.value().host, c.host);
        EXPECT_EQ(parsed.value().port, c.port);
        EXPECT_EQ(parsed.value().tls, c.tls);
    }
}

// googletest builds a new fixture for each test, so no retained message or session passes from one
// test to the next through the broker member.
class MqttClientTest : public ::testing::Test {
protected:
    // Fills in only the address and client id; tests add the will, login, CA file or size limit
    // themselves. Clients on one broker need different ids, because a broker drops the older
    // connection when a second one arrives with the same id.
    MqttSetup setupFor(const MosquittoBroker& on, const std::string& clientId)
    {
        MqttSetup setup;
        setup.address = parseMqttAddress(on.address()).value();
        setup.clientId = clientId;
        return setup;
    }
    // Uses EXPECT because googletest's ASSERT macros return without a value and so do not compile
    // in a function that returns one. The client is handed back even when start failed, and the
    // caller still has to wait for the connection.
    std::unique_ptr<MqttClient> connect(const MqttSetup& setup, MqttInbox& inbox)
    {
        auto client = std::make_unique<MqttClient>(setup, inbox.callbacks());
        auto started = client->start();
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
        return client;
    }

    // Not started here: each test that uses it calls start() itself and can stop it midway. As a
    // fixture member it outlives the clients, which are locals of the test body.
    MosquittoBroker broker;
};

TEST_F(MqttClientTest, PublishQos1_AcknowledgedDeliveredAndRetained)
{
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttInbox sent, heard;
    auto publisher = connect(setupFor(broker, "pub"), sent);
    auto listener = connect(setupFor(broker, "sub"), heard);
    // Subscribing before the connection is confirmed is allowed; the messages awaited below show
    // that the pattern reaches the broker all the same.
    ASSERT_TRUE(listener->subscribe("t/#", 1).ok());
    ASSERT_TRUE(sent.waitConnected());
    ASSERT_TRUE(heard.waitConnected());

    // Before the broker took the subscription a message could be missed; a retained one is not.
    auto id = publisher->publish("t/state", "{\"a\":1}", 1, true);
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_GT(id.value(), 0);
    // The id returned by publish must come back through the published callback, which ties the
    // acknowledgement to this message and not to some other one.
    EXPECT_TRUE(sent.waitFor([&](MqttInbox& in) {
        for (int m : in.heldPublished())
            if (m == id.value())
                return true;
        return false;
    }));
    // At least one, not exactly one, because QoS 1 allows the same message to be delivered again.
    ASSERT_TRUE(heard.waitFor([](MqttInbox& in) { return in.countOn("t/state") >= 1; }));
    EXPECT_EQ(heard.messagesOn("t/state").front().payload, "{\"a\":1}");

    // A newcomer gets the retained state at once, flagged as retained.
    MqttInbox late;
    auto newcomer = connect(setupFor(broker, "late"), late);
    ASSERT_TRUE(newcomer->subscribe("t/state", 0).ok());
    ASSERT_TRUE(late.waitFor([](MqttInbox& in) { return in.countOn("t/state") == 1; }));
    EXPECT_TRUE(late.messagesOn("t/state").front().retain);

    // Binary payloads (the evidence pictures) pass unchanged, zero bytes and all.
    const std::string binary("\xff\xd8\x00\x01\xff\xd9", 6);
    ASSERT_TRUE(publisher->publish("t/bin", binary, 1, false).ok());
    ASSERT_TRUE(heard.waitFor([](MqttInbox& in) { return in.countOn("t/bin") == 1; }));
    // The string was built with an explicit length of 6. From the bare literal it would have ended
    // at the zero byte, after two bytes, and the comparison would prove nothing about the rest.
    EXPECT_EQ(heard.messagesOn("t/bin").front().payload, binary);
}

TEST_F(MqttClientTest, Refusals_NotConnectedBadTopicBadPattern)
{
    MqttInbox inbox;
    MqttSetup setup;
    setup.address = {"127.0.0.1", test::closedLoopbackPort(), false};
    MqttClient client(setup, inbox.callbacks());
    EXPECT_FALSE(client.publish("a", "x", 1, false).ok()); // not started
    // An unreachable broker is a state to retry from, so start succeeds and connected() tells the
    // difference.
    ASSERT_TRUE(client.start().ok()); // a broker that is away is no error
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.publish("a/b", "x", 1, false).ok());
    EXPECT_FALSE(client.publish("a/+", "x", 0, false).ok());
    EXPECT_FALSE(client.publish("a/#", "x", 0, false).ok());
    EXPECT_FALSE(client.publish("", "x", 0, false).ok());
    EXPECT_FALSE(client.subscribe("a/#/b", 1).ok());
    EXPECT_FALSE(client.subscribe("a+", 1).ok());
    // Unlike publish, subscribe accepts a valid pattern while there is no connection. The
    // wildcards must stand alone in their level, and # must be the last one, which is why a+ and
    // a/#/b are refused above.
    EXPECT_TRUE(client.subscribe("a/+/c", 1).ok());
    // The failed attempt is reported through the connection callback in the background, so it has
    // to be waited for.
    EXPECT_TRUE(inbox.waitFor([](MqttInbox& in) { return !in.heldReasons().empty(); }));
}

TEST_F(MqttClientTest, BrokerAway_StopsPromptlyWhileRetrying)
{
    MqttInbox inbox;
    MqttSetup setup;
    setup.address = {"127.0.0.1", test::closedLoopbackPort(), false};
    auto client = std::make_unique<MqttClient>(setup, inbox.callbacks());
    ASSERT_TRUE(client->start().ok());
    std::this_thread::sleep_for(2500ms); // in the back-off between tries
    const auto before = std::chrono::steady_clock::now();
    // Destroying the client is the stop. It must cut the wait between tries short; sitting out the
    // back-off could break the one second limit.
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(MqttClientTest, BrokerRestart_ReconnectsAndSubscribesAgain)
{
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttInbox sent, heard;
    auto publisher = connect(setupFor(broker, "pub"), sent);
    auto listener = connect(setupFor(broker, "sub"), heard);
    ASSERT_TRUE(listener->subscribe("cmd", 1).ok());
    ASSERT_TRUE(heard.waitConnected());
    ASSERT_TRUE(sent.waitConnected());

    // The clients keep the address they were given, so this test depends on the broker coming back
    // on the same port.
    broker.stop();
    // Waits until the loss is noticed; before that, connected() could still be true and the
    // publish below could be accepted.
    ASSERT_TRUE(heard.waitFor([](MqttInbox& in) { return !in.heldConnected(); }));
    EXPECT_FALSE(listener->connected());
    EXPECT_FALSE(publisher->publish("cmd", "lost", 1, false).ok());
    ASSERT_TRUE(broker.start()) << broker.error();
    // The broker kept nothing (no persistence): the subscription must be made again.
    ASSERT_TRUE(heard.waitConnected(2, 15s));
    // The 2 asks for the second connection, as the first was already counted before the restart.
    ASSERT_TRUE(sent.waitConnected(2, 15s));
    // The new subscription may still be on its way; send until it is heard.
    bool heardIt = false;
    // Up to 50 tries of 100 ms, about 5 s. The message is not retained, so one sent before the
    // renewed subscription is gone, and a single publish would make the test depend on timing.
    for (int i = 0; i < 50 && !heardIt; ++i) {
        publisher->publish("cmd", "again", 1, false);
        heardIt = heard.waitFor([](MqttInbox& in) { return in.countOn("cmd") > 0; }, 100ms);
    }
    EXPECT_TRUE(heardIt);
}

TEST_F(MqttClientTest, LargeIncoming_DroppedAndCounted)
{
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttInbox sent, heard;
    auto publisher = connect(setupFor(broker, "pub"), sent);
    auto setup = setupFor(broker, "sub");
    setup.maxIncomingBytes = 1024;
    auto listener = connect(setup, heard);
    ASSERT_TRUE(listener->subscribe("in/#", 1).ok());
    ASSERT_TRUE(heard.waitConnected());
    ASSERT_TRUE(sent.waitConnected());
    // Retained, so the order against the subscription does not matter.
    ASSERT_TRUE(publisher->publish("in/big", std::string(5 * 1024 * 1024, 'x'), 1, true).ok());
    // Exactly 1024 bytes against a limit of 1024: the limit itself still passes, and only a larger
    // payload is dropped.
    ASSERT_TRUE(publisher->publish("in/edge", std::string(1024, 'y'), 1, true).ok());
    ASSERT_TRUE(publisher->publish("in/small", "ok", 1, true).ok());
    ASSERT_TRUE(heard.waitFor([](MqttInbox& in) { return in.countOn("in/small") == 1 && in.countOn("in/edge") == 1; }));
    // The drop counter does not go through the inbox, so it is polled, for at most 100 times 20
    // ms, 2 s.
    for (int i = 0; i < 100 && listener->droppedIncoming() == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(listener->droppedIncoming(), 1u);
    EXPECT_EQ(heard.messagesOn("in/big").size(), 0u);
}

TEST_F(MqttClientTest, WrongPassword_RefusedWithReason)
{
    MosquittoBroker guarded(MosquittoBroker::Options{{{"plant1.wb1", "s3cret"}}, {}, false, {}});
    ASSERT_TRUE(guarded.start()) << guarded.error();
    struct Case {
        const char* user;
        const char* password;
        bool connects;
    };
    for (const Case& c : {Case{"plant1.wb1", "s3cret", true}, Case{"plant1.wb1", "wrong", false}, Case{"", "", false}}) {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password);
        MqttInbox inbox;
        // The password in the id gives the three cases the ids c-s3cret, c-wrong and c-.
        auto setup = setupFor(guarded, std::string("c-") + c.password);
        setup.user = c.user;
        setup.password = c.password;
        auto client = connect(setup, inbox);
        if (c.connects) {
            EXPECT_TRUE(inbox.waitConnected());
        } else {
            ASSERT_TRUE(inbox.waitFor([](MqttInbox& in) { return !in.heldReasons().empty(); }));
            EXPECT_FALSE(client->connected());
            // The reason is a sentence, and the password never shows in it.
            EXPECT_FALSE(inbox.reasons().front().empty());
            // find("") succeeds at position 0 in any string, so the case with an empty password
            // searches for a byte that no readable sentence holds.
            EXPECT_EQ(inbox.reasons().front().find(c.password[0] ? c.password : "\x01"), std::string::npos);
        }
    }
}

TEST_F(MqttClientTest, Tls_VerifiedAgainstCaAndWrongCaRefused)
{
    MosquittoBroker secure(MosquittoBroker::Options{{}, {}, true, {}});
    ASSERT_TRUE(secure.start()) << secure.error();
    // A second, unrelated CA: it is well formed and loads, so the refusal below comes from
    // verification and not from a bad file.
    const auto wrong = test::makeTestCertificates(secure.folder() / "other", "other");
    ASSERT_TRUE(wrong.ok) << wrong.error;

    MqttInbox good;
    auto setup = setupFor(secure, "tls-good");
    EXPECT_TRUE(setup.address.tls);
    setup.caFile = secure.certificates().caFile.string();
    auto client = connect(setup, good);
    ASSERT_TRUE(good.waitConnected()) << secure.log();
    ASSERT_TRUE(client->subscribe("s/#", 1).ok());
    ASSERT_TRUE(client->publish("s/x", "over tls", 1, true).ok());
    EXPECT_TRUE(good.waitFor([](MqttInbox& in) { return in.countOn("s/x") == 1; }));

    MqttInbox refused;
    auto badSetup = setupFor(secure, "tls-wrong-ca");
    badSetup.caFile = wrong.caFile.string();
    auto bad = connect(badSetup, refused);
    // A refusal shows only as a connection that does not come, so this waits out the full 1.5 s.
    EXPECT_FALSE(refused.waitConnected(1, 1500ms));
    EXPECT_FALSE(bad->connected());

    // A broker whose certificate, signed by the right CA, names another host is refused too.
    MosquittoBroker::Options elsewhere{{}, {}, true, {}};
    elsewhere.tlsNames = "DNS:broker.elsewhere.invalid";
    MosquittoBroker misnamedBroker(elsewhere);
    ASSERT_TRUE(misnamedBroker.start()) << misnamedBroker.error();
    MqttInbox misnamed;
    auto otherName = setupFor(misnamedBroker, "tls-other-name");
    otherName.caFile = misnamedBroker.certificates().caFile.string();
    auto renamed = connect(otherName, misnamed);
    EXPECT_FALSE(misnamed.waitConnected(1, 1500ms));
    EXPECT_FALSE(renamed->connected());

    // Setups that can never work are refused at start.
    MqttInbox unused;
    auto noCa = setupFor(secure, "tls-no-ca");
    // A TLS address without a CA file fails in start itself, and so does a path to a file that
    // does not exist. Neither gets as far as a retry.
    EXPECT_FALSE(MqttClient(noCa, unused.callbacks()).start().ok());
    noCa.caFile = (secure.folder() / "missing.crt").string();
    EXPECT_FALSE(MqttClient(noCa, unused.callbacks()).start().ok());
}

TEST_F(MqttClientTest, ProcessKilled_LastWillPublished)
{
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttInbox heard;
    auto listener = connect(setupFor(broker, "watch"), heard);
    ASSERT_TRUE(listener->subscribe("plant/wb/online", 1).ok());
    ASSERT_TRUE(heard.waitConnected());

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The probe's stdout becomes the pipe. The parent closes its own write end after the spawn, so
    // if the probe dies early the read below returns 0 and the test fails instead of hanging.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string address = broker.address();
    std::vector<char*> argv{const_cast<char*>(MQTT_PROBE_PATH), const_cast<char*>(address.c_str()),
                            const_cast<char*>("plant/wb/online"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, MQTT_PROBE_PATH, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Zero-filled and read one byte short, so the text stays terminated.
    char line[32] = {};
    ASSERT_GT(::read(out[0], line, sizeof line - 1), 0); // "connected": the broker took "online"
    ::close(out[0]);
    ASSERT_TRUE(heard.waitFor([](MqttInbox& in) {
        return !in.held().empty() && in.held().back().payload == "online";
    }));

    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so the probe sends no DISCONNECT; that missing farewell is what
    // makes the broker publish the will. The waitpid reaps the process.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // back() needs no check for empty here, since the wait before the kill already saw "online"
    // arrive.
    ASSERT_TRUE(heard.waitFor([](MqttInbox& in) { return in.held().back().payload == "offline"; }, 10s));

    // Retained: a console that starts later sees the station offline.
    MqttInbox late;
    auto newcomer = connect(setupFor(broker, "late"), late);
    ASSERT_TRUE(newcomer->subscribe("plant/wb/online", 1).ok());
    ASSERT_TRUE(late.waitFor([](MqttInbox& in) { return in.countOn("plant/wb/online") == 1; }));
    EXPECT_EQ(late.messagesOn("plant/wb/online").front().payload, "offline");
}

TEST_F(MqttClientTest, CleanStop_NoLastWill)
{
    ASSERT_TRUE(broker.start()) << broker.error();
    MqttInbox heard;
    auto listener = connect(setupFor(broker, "watch"), heard);
    ASSERT_TRUE(listener->subscribe("p/online", 1).ok());
    ASSERT_TRUE(heard.waitConnected());
    {
        // The inner scope ends the client by its destructor, the orderly stop under test. After a
        // DISCONNECT the broker discards the will.
        MqttInbox own;
        auto setup = setupFor(broker, "leaving");
        setup.willTopic = "p/online";
        setup.willPayload = "offline";
        auto client = connect(setup, own);
        ASSERT_TRUE(own.waitConnected());
        ASSERT_TRUE(client->publish("p/online", "online", 1, true).ok());
        ASSERT_TRUE(heard.waitFor([](MqttInbox& in) { return in.countOn("p/online") == 1; }));
    }
    // "online" was the first message on the topic, so a will would make it two. The expected
    // result is that the full second passes.
    EXPECT_FALSE(heard.waitFor([](MqttInbox& in) { return in.countOn("p/online") > 1; }, 1s));
}

} // namespace
} // namespace station
