/**
 * The registry path of the product's own images, as the program pulls them: the same value as
 * IMAGE_REGISTRY in src/docker_update/update.hpp (tests/desktop checks that the embedded
 * interface holds it).
 */
export const IMAGE_REGISTRY = 'europe-west1-docker.pkg.dev/tavo-418093';
