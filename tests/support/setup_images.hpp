// Stand-in images for the built-in Compose file on the test engine: the product images pushed to
// the local registry that answers for the maker's host (and removed locally, so a set-up must
// pull them), and the database and broker images the file names made from the busybox base, the
// broker's with a `rabbitmqctl` that records its calls in /rabbitmqctl.log. The database's stands
// idle, or (`tag_serving_database_standin`) serves the MySQL protocol with the machine's own
// MariaDB server.
#pragma once

#include <string>
#include <vector>

namespace corlen::testutil {

// Pushes a stand-in under each of `product_images` (full names with the registry) to the local
// registry, then removes it from the engine.
void push_product_standins(const std::vector<std::string>& product_images);

// Tags the stand-ins as the file's "mysql:8.0" and "rabbitmq:3.12-management".
void tag_infrastructure_standins();

// Tags as "mysql:8.0" an image that runs the machine's mariadbd (with its libraries and message
// files) on port 3306 without grant tables, so any user and password get in: a set-up's database
// work reaches a real server inside the deployment. Use after `tag_infrastructure_standins`.
void tag_serving_database_standin();

// Gives "mysql:8.0" back the plain base image other tests know it as.
void untag_infrastructure_standins();

}  // namespace corlen::testutil
