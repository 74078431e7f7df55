#pragma once
// The parts of the network and firewall checks that tests reach on their own.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halyx::oschecker {

// What ethtool tells of one card.
struct networkInfo {
  double Speed = 0;  // Mb/s; 0 when ethtool gives none or a number with a unit
  std::string RX;    // current receive ring size
  std::string TX;    // current transmit ring size
};

// The three lines of the card-information command (speed, then the receive and transmit ring
// counts), lines with a blank left out as error text; none for another shape. A speed that
// is not a decimal number reads as 0.
std::optional<networkInfo> ParseNetworkInfo(std::string_view output);

// Whether the service's own machine runs in a container (util::IsInDocker unless replaced).
// Tests replace it to reach the firewall probes; set it only while no check runs.
std::function<bool()>& inDockerProbe();

}  // namespace halyx::oschecker
