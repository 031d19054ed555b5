// Kept until the first core source lands.
