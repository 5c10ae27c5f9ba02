bcl 4.1;
