/*
 * Each lane is a function-local static, so even concurrent first calls create one pool.
 */
#include "app/lanes.hpp"

namespace zorv {

platform::WorkerPool& device_lane() {
  static auto* lane = new platform::WorkerPool(device_lane_threads);
  return *lane;
}

platform::WorkerPool& network_lane() {
  static auto* lane = new platform::WorkerPool(network_lane_threads);
  return *lane;
}

}  // namespace zorv
