// A process that holds one broker connection with a last will, announces itself on the will's
// topic and waits to be killed: the broker must then publish the will.
//   mqtt_probe <address> <willTopic> [caFile]
// Or the station's publisher for a station folder (site plant1, station wb1):
//   mqtt_probe --station <folder> <address>
#include "services/MqttClient.h"
#include "services/StationPublisher.h"

#include <string>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--station") {
        station::StationPublisherSetup setup;
        setup.stationFolder = argv[2];
        setup.site = "plant1";
        setup.station = "wb1";
        auto address = station::parseMqttAddress(argv[3]);
        if (!address)
            return 2;
        setup.mqtt.address = address.value();
        station::StationPublisher publisher(setup);
        if (!publisher.start())
            return 1;
        while (!publisher.counters().connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // "online" on its way
        std::printf("connected\n");
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: mqtt_probe <address> <willTopic> [caFile]\n");
        return 2;
    }
    auto address = station::parseMqttAddress(argv[1]);
    if (!address) {
        std::fprintf(stderr, "%s\n", address.error().message.c_str());
        return 2;
    }
    station::MqttSetup setup;
    setup.address = address.value();
    setup.willTopic = argv[2];
    setup.willPayload = "offline";
    if (argc > 3)
        setup.caFile = argv[3];
    station::MqttClient* self = nullptr;
    station::MqttClient::Callbacks callbacks;
    callbacks.connection = [&](bool connected, const std::string&) {
        if (connected && self)
            self->publish(argv[2], "online", 1, true);
    };
    callbacks.published = [](int) {
        std::printf("connected\n");
        std::fflush(stdout);
    };
    station::MqttClient client(setup, callbacks);
    self = &client;
    if (auto started = client.start(); !started) {
        std::fprintf(stderr, "%s\n", started.error().message.c_str());
        return 1;
    }
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(60));
}
