// Kept until the first module source lands.
