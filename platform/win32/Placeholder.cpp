// Kept until the first source of this area lands.
