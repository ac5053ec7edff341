#pragma once

#include <string>
#include <string_view>

namespace station::sim {

// Pictures that go with a plate event: a scene of the truck at the lane and a close-up
// of its plate, both baseline JPEG. The plate text is drawn as a bar pattern derived from
// its characters (no font needed), so different plates give different pictures.
std::string sceneJpeg(std::string_view plate, int width = 640, int height = 360);
std::string plateCloseupJpeg(std::string_view plate, int width = 220, int height = 70);

} // namespace station::sim
